// NSImage: a decoded bitmap image.
//
// initWithData / initWithContentsOfFile decode PNG, JPEG, GIF (first frame,
// composed on its logical screen), BMP (1/4/8-bit palette, 16/24/32-bit;
// bottom-up and top-down) and TIFF (first directory), recognised by their
// signature; anything else, or data that is truncated or corrupt, releases
// the receiver and answers nil. The pixels are kept as 8-bit RGBA, not
// premultiplied, rows top to bottom. The size in points equals the size in
// pixels.
//
// Name mapping: selectors lose their colons (-initWithData: -> initWithData(d),
// -TIFFRepresentation -> TIFFRepresentation()).
#pragma once

#include <Foundation/NSGeometry.h>
#include <Foundation/NSObject.h>

#include <cstdint>
#include <vector>

class NSData;
class NSString;

class XKT_EXPORT NSImage : public NSObject {
  XKT_OBJC_CLASS(NSImage)
 public:
  static NSImage* imageWithData(NSData* data);
  static NSImage* imageWithContentsOfFile(NSString* path);

  NSImage* initWithData(NSData* data);
  NSImage* initWithContentsOfFile(NSString* path);

  NSSize size() const;
  // Only the size in points changes; the pixels stay.
  void setSize(NSSize size);
  NSInteger pixelsWide() const;
  NSInteger pixelsHigh() const;
  BOOL isValid() const;
  // An RGBA TIFF (8 bits per sample, unassociated alpha, LZW), autoreleased;
  // nil for an image without pixels.
  NSData* TIFFRepresentation() const;

  // C++ interface: the pixels, RGBA8, pixelsWide() * 4 bytes per row.
  const std::vector<uint8_t>& rgba_() const { return pixels_; }
  NSImage* initWithRGBA_(std::vector<uint8_t> pixels, uint32_t width, uint32_t height);

  NSString* description() const override;

 protected:
  NSImage() = default;
  ~NSImage() override = default;

 private:
  std::vector<uint8_t> pixels_;
  uint32_t width_ = 0, height_ = 0;
  NSSize size_ = NSZeroSize;
};
