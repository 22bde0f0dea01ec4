// NSImage: decoded bitmaps.
#include <AppKit/AppKit.h>

#include "appkit/image_codecs.h"

#include <cstdio>
#include <fstream>
#include <iterator>

// Holds an image as a four-bytes-per-pixel buffer with its pixel dimensions and a separate logical
// size. Data and file input are both decoded to a bitmap and end in initWithRGBA_, which checks
// the buffer before storing it. TIFF output encodes the stored pixels again, so it ignores the
// logical size.
XKT_OBJC_CLASS_IMPL(NSImage, NSObject,
                    {"initWithData:", objc::imp<&NSImage::initWithData>()},
                    {"initWithContentsOfFile:", objc::imp<&NSImage::initWithContentsOfFile>()},
                    {"size", objc::imp<&NSImage::size>()},
                    {"setSize:", objc::imp<&NSImage::setSize>()},
                    {"pixelsWide", objc::imp<&NSImage::pixelsWide>()},
                    {"pixelsHigh", objc::imp<&NSImage::pixelsHigh>()},
                    {"isValid", objc::imp<&NSImage::isValid>()},
                    {"TIFFRepresentation", objc::imp<&NSImage::TIFFRepresentation>()},
                    {"description", objc::imp<&NSImage::description>()})

NSImage* NSImage::imageWithData(NSData* data) {
  NSImage* i = alloc()->initWithData(data);
  return i ? i->autorelease() : nullptr;
}

NSImage* NSImage::imageWithContentsOfFile(NSString* path) {
  NSImage* i = alloc()->initWithContentsOfFile(path);
  return i ? i->autorelease() : nullptr;
}

// On failure the initializer releases the object itself and returns null, so a caller must use the
// returned pointer and not release the allocated one again.
NSImage* NSImage::initWithData(NSData* data) {
  xkt::image::Bitmap b;
  if (data == nullptr ||
      !xkt::image::decode(static_cast<const uint8_t*>(data->bytes()), data->length(), &b)) {
    release();
    return nullptr;
  }
  return initWithRGBA_(std::move(b.rgba), b.width, b.height);
}

NSImage* NSImage::initWithContentsOfFile(NSString* path) {
  if (path == nullptr) {
    release();
    return nullptr;
  }
  std::ifstream in(path->fileSystemRepresentation(), std::ios::binary);
  if (!in) {
    release();
    return nullptr;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  xkt::image::Bitmap b;
  if (in.bad() || !xkt::image::decode(bytes.data(), bytes.size(), &b)) {
    release();
    return nullptr;
  }
  return initWithRGBA_(std::move(b.rgba), b.width, b.height);
}

NSImage* NSImage::initWithRGBA_(std::vector<uint8_t> pixels, uint32_t width, uint32_t height) {
  // Widening width first makes the product use size_t. A 2x3 image needs 24 bytes; with 64-bit
  // size_t, 65536x65536 gives 17179869184 instead of wrapping to 0 in 32 bits.
  if (pixels.size() != size_t{width} * height * 4) {
    release();
    return nullptr;
  }
  pixels_ = std::move(pixels);
  width_ = width;
  height_ = height;
  // The logical size starts at one unit per pixel; setSize later changes it without resampling or
  // touching the pixel counts.
  size_ = NSMakeSize(static_cast<CGFloat>(width), static_cast<CGFloat>(height));
  return this;
}

NSSize NSImage::size() const { return size_; }
void NSImage::setSize(NSSize size) { size_ = size; }
NSInteger NSImage::pixelsWide() const { return width_; }
NSInteger NSImage::pixelsHigh() const { return height_; }
// A 0x0 image with an empty buffer passes the initializer's length check, yet reports NO here.
BOOL NSImage::isValid() const { return width_ > 0 && height_ > 0 ? YES : NO; }

NSData* NSImage::TIFFRepresentation() const {
  xkt::image::Bitmap b;
  b.width = width_;
  b.height = height_;
  // Copies the whole buffer, leaving the image's own pixels in place.
  b.rgba = pixels_;
  std::vector<uint8_t> tiff;
  if (!xkt::image::encodeTIFF(b, &tiff)) return nullptr;
  return NSData::dataWithVector(std::move(tiff));
}

NSString* NSImage::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<NSImage %p Size={%g, %g} Pixels=%ux%u>", static_cast<const void*>(this),
                static_cast<double>(size_.width), static_cast<double>(size_.height), width_, height_);
  return NSString::stringWithStdString(buf);
}
