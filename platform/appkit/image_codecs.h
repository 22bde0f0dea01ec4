// Image decoding to 8-bit RGBA (not premultiplied, rows top to bottom) and
// TIFF encoding, used by NSImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xkt::image {

struct Bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

enum class Format { kUnknown, kPNG, kJPEG, kGIF, kBMP, kTIFF };

// Recognises the format by its signature.
Format sniff(const uint8_t* data, size_t size);

// Each answers false for data that is not of its format, is truncated or
// corrupt, or whose size exceeds the decoder's limit (2^28 pixels).
bool decodePNG(const uint8_t* data, size_t size, Bitmap* out);
bool decodeJPEG(const uint8_t* data, size_t size, Bitmap* out);
bool decodeGIF(const uint8_t* data, size_t size, Bitmap* out);
bool decodeBMP(const uint8_t* data, size_t size, Bitmap* out);
bool decodeTIFF(const uint8_t* data, size_t size, Bitmap* out);
// Dispatches on sniff().
bool decode(const uint8_t* data, size_t size, Bitmap* out);

// An RGBA TIFF (8 bits per sample, unassociated alpha, LZW); false when the
// bitmap is empty or the encoder fails.
bool encodeTIFF(const Bitmap& bitmap, std::vector<uint8_t>* out);

constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

}  // namespace xkt::image
