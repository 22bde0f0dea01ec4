// NSImage decoding (PNG, JPEG, GIF, BMP, TIFF), failures on bad or truncated
// data, and the TIFF representation round trip. The sample images are made
// here with the same libraries (BMP by hand).
#include <AppKit/AppKit.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Rows run top to bottom with no padding, four bytes a pixel in the order R, G, B, A, colour not
// premultiplied. The same type serves as input to the encoders and as the expected decoder result,
// so both sides of a test share one layout.
struct Pixels {
  uint32_t w, h;
  Bytes rgba;
  // No bounds check: x must be below w and y below h. Widening y first keeps the product from
  // wrapping at 32 bits.
  const uint8_t* at(uint32_t x, uint32_t y) const { return rgba.data() + (size_t{y} * w + x) * 4; }
};

// A small pattern with distinct colours and alpha levels.
Pixels pattern(uint32_t w, uint32_t h, bool alpha) {
  Pixels p{w, h, Bytes(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = p.rgba.data() + (size_t{y} * w + x) * 4;
      // The cast keeps the value modulo 256. Widths up to 6 stay in range (x = 5 gives 255); in
      // wider patterns x = 6 gives 305, stored as 49, which makes a hard colour edge.
      q[0] = static_cast<uint8_t>(x * 50 + 5);
      q[1] = static_cast<uint8_t>(y * 60 + 10);
      q[2] = static_cast<uint8_t>((x + y) * 30);
      // Wraps modulo 256 too: in a 16 pixel wide pattern x = 7, y = 0 gives -25, stored as 231. An
      // even number is taken from 255, so alpha is odd and cannot be 0; colour can therefore be
      // recovered after premultiplication. In the 5 x 3 pattern the lowest alpha is 255 - 200 =
      // 55.
      q[3] = alpha ? static_cast<uint8_t>(255 - (x * 40 + y * 20)) : 255;
    }
  return p;
}

// Encodes in two calls of libpng's simplified API: with a null buffer the first only reports the
// size needed, and the second writes into a buffer of that size.
Bytes writePNG(const Pixels& p) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng refuses the structure unless the version is set; the memset above clears the remaining
  // fields, which it also requires.
  img.version = PNG_IMAGE_VERSION;
  img.width = p.w;
  img.height = p.h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The row stride of 0 means tightly packed rows, which is how Pixels stores them.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, p.rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, p.rgba.data(), 0, nullptr));
  // The second call sets size to the bytes really written, so anything beyond is cut off.
  out.resize(size);
  return out;
}

enum class JpegKind { kRGB, kGray, kCMYK };

// Compresses p in memory, one row at a time. Alpha is dropped in every kind, so callers expect
// opaque pixels back.
Bytes writeJPEG(const Pixels& p, JpegKind kind) {
  const bool gray = kind == JpegKind::kGray;
  const bool cmyk = kind == JpegKind::kCMYK;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before the compressor is created, since creation can
  // already report errors through it. The standard manager ends the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer, libjpeg allocates the buffer with malloc and the caller has to
  // free it.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = p.w;
  c.image_height = p.h;
  // Component count and colour space must be set before jpeg_set_defaults, which derives the
  // file's colour space and component table from them.
  c.input_components = gray ? 1 : cmyk ? 4 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);  // CMYK gets an Adobe marker: samples count inverted (255 = no ink)
  jpeg_set_quality(&c, 100, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    // This has to follow jpeg_set_defaults, which would otherwise put its own sampling factors
    // back.
    c.comp_info[i].h_samp_factor = 1;  // no chroma subsampling: sharp colour steps survive
    c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  // Wide enough for four components; grey and RGB rows use only the front part.
  Bytes row(size_t{p.w} * 4);
  for (uint32_t y = 0; y < p.h; ++y) {
    for (uint32_t x = 0; x < p.w; ++x) {
      const uint8_t* s = p.at(x, y);
      if (gray) {
        // The grey level is the green channel alone, not a weighted mix, so the expected image can
        // be built by copying green.
        row[x] = s[1];
      } else if (cmyk) {
        std::memcpy(&row[x * 4], s, 3);  // inverted C, M, Y = R, G, B
        row[x * 4 + 3] = 255;            // no black
      } else {
        std::memcpy(&row[x * 3], s, 3);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // mem and size are final only after jpeg_finish_compress has flushed the stream, so the copy
  // must come after it and before the free.
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// Output callback for giflib: appends to the Bytes object that was handed to EGifOpen as user
// data. Returning len reports a full write; giflib takes any other count as an error.
int gifWrite(GifFileType* g, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

// 4 colours; index 3 transparent. The frame sits at (left, top) in a
// screenW x screenH logical screen.
Bytes writeGIF(int screenW, int screenH, int left, int top, int w, int h, const std::vector<uint8_t>& indices,
               bool interlaced = false) {
  Bytes out;
  int error = 0;
  // giflib keeps the address of out and writes through it until EGifCloseFile, so out must stay
  // alive and in place until then.
  GifFileType* g = EGifOpen(&out, gifWrite, &error);
  EXPECT_NE(g, nullptr);
  // The colour at index 3 should not show up in a decoded image. A decoder that ignored
  // transparency would give an opaque (9, 9, 9) there.
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // Selects GIF89a, the version that defines the graphics control extension used below for
  // transparency.
  EGifSetGifVersion(g, true);
  EXPECT_EQ(EGifPutScreenDesc(g, screenW, screenH, 8, 0, map), GIF_OK);
  // The fields are disposal mode, user input flag, delay and transparent colour index.
  GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 3};
  GifByteType ext[4];
  const size_t extLen = EGifGCBToExtension(&gcb, ext);
  // A graphics control block applies to the image that follows it, so it must be written before
  // the image descriptor.
  EXPECT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extLen), ext), GIF_OK);
  // The null colour map makes the frame use the global map given with the screen descriptor.
  EXPECT_EQ(EGifPutImageDesc(g, left, top, w, h, interlaced, nullptr), GIF_OK);
  // Interlaced rows go out in four passes: every 8th from 0, every 8th from
  // 4, every 4th from 2, every 2nd from 1.
  std::vector<int> rows;
  if (interlaced) {
    // For h = 10 the passes give rows 0 8, then 4, then 2 6, then 1 3 5 7 9. Passes that start at
    // or beyond h add nothing.
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < h; y += step[pass]) rows.push_back(y);
  } else {
    for (int y = 0; y < h; ++y) rows.push_back(y);
  }
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  // indices stays in normal top to bottom order and must hold w * h entries; only the order of
  // sending changes.
  for (int y : rows) {
    for (int x = 0; x < w; ++x) line[size_t(x)] = indices[size_t(y * w + x)];
    EXPECT_EQ(EGifPutLine(g, line.data(), w), GIF_OK);
  }
  // Closing writes the trailer through gifWrite and frees g, so out is complete only now. The
  // colour map made above is still ours and is freed separately.
  EXPECT_EQ(EGifCloseFile(g, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes readFile(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  // An int, because EOF must stay distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

// mkstemp needs its X characters at the end of the name, so the suffix is added by renaming
// afterwards. An empty file is left under the returned name, and the caller has to remove it.
std::string tempPath(const char* suffix) {
  char templ[] = "/tmp/xkt-image-XXXXXX";
  const int fd = mkstemp(templ);
  close(fd);
  const std::string p = std::string(templ) + suffix;
  std::rename(templ, p.c_str());
  return p;
}

enum class TiffKind { kRGBA, kRGB, kGray, kPalette, kAssociatedAlpha };

// Encodes through a temporary file that is read back and deleted. The size, sample and photometric
// tags are set before the first scanline, because libtiff fixes the data layout when writing
// starts.
Bytes writeTIFF(const Pixels& p, TiffKind kind) {
  const std::string path = tempPath(".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  const uint16_t spp = kind == TiffKind::kRGBA || kind == TiffKind::kAssociatedAlpha ? 4
                       : kind == TiffKind::kRGB                                     ? 3
                                                                                    : 1;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  std::vector<uint16_t> cmap[3];
  if (kind == TiffKind::kPalette) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    // libtiff reads 1 << BitsPerSample entries from each of the three arrays, so 8 bits need 256.
    for (int c = 0; c < 3; ++c) cmap[c].assign(256, 0);
    for (int i = 0; i < 256; ++i) {
      // TIFF colour maps hold 16-bit values. Multiplying by 257 repeats the byte, so 205 (0xCD)
      // becomes 0xCDCD and 255 becomes 65535; the high byte gives the 8-bit value back.
      cmap[0][i] = static_cast<uint16_t>(i * 257);
      cmap[1][i] = static_cast<uint16_t>((255 - i) * 257);
      cmap[2][i] = static_cast<uint16_t>((i / 2) * 257);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, cmap[0].data(), cmap[1].data(), cmap[2].data());
  } else {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, kind == TiffKind::kGray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  }
  if (spp == 4) {
    // RGB accounts for three samples; the fourth must be declared as extra, and this tag says
    // whether the colours are already multiplied by it.
    const uint16_t extra[1] = {static_cast<uint16_t>(kind == TiffKind::kAssociatedAlpha ? EXTRASAMPLE_ASSOCALPHA
                                                                                        : EXTRASAMPLE_UNASSALPHA)};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  Bytes row(size_t{p.w} * spp);
  for (uint32_t y = 0; y < p.h; ++y) {
    for (uint32_t x = 0; x < p.w; ++x) {
      const uint8_t* s = p.at(x, y);
      if (spp == 1) {
        // Red serves as the grey level or as the palette index, depending on the kind.
        row[x] = s[0];
      } else {
        for (int c = 0; c < spp; ++c) row[x * spp + c] = s[c];
        // Premultiplies with rounding to nearest. With colour 205 and alpha 55 this stores (11275
        // + 127) / 255 = 44, which comes back as 44 * 255 / 55 = 204. A rounding error of half a
        // step grows by up to 255 / 55, about 4.6 times, hence the tolerance of 3 in TIFFVariants.
        if (kind == TiffKind::kAssociatedAlpha)
          for (int c = 0; c < 3; ++c) row[x * 4 + c] = static_cast<uint8_t>((s[c] * s[3] + 127) / 255);
      }
    }
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  // libtiff writes the directory on close, so the file can be read only after this.
  TIFFClose(t);
  Bytes out = readFile(path);
  std::remove(path.c_str());
  return out;
}

// ---- BMP by hand ----

void put16(Bytes& b, size_t at, uint32_t v) {
  // BMP fields are little-endian, low byte first. The buffer must already reach past the field,
  // since nothing is resized here.
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

enum class BmpKind { k24BottomUp, k24TopDown, k8Palette, k32Rgb, k32BitfieldsV4Alpha, k16Rgb565, k1Bit };

// Writes p (its colours reduced as the format needs) and answers the pixels
// a decoder must produce.
// *minimalSize: the bytes a decoder needs (the last row without padding).
Bytes writeBMP(const Pixels& p, BmpKind kind, Pixels* expected, size_t* minimalSize) {
  const bool v4 = kind == BmpKind::k32BitfieldsV4Alpha;
  const uint32_t bpp = kind == BmpKind::k8Palette ? 8
                       : kind == BmpKind::k1Bit   ? 1
                       : kind == BmpKind::k16Rgb565 ? 16
                       : (kind == BmpKind::k32Rgb || v4) ? 32
                                                         : 24;
  const uint32_t header = v4 ? 108 : 40;
  const bool masks40 = kind == BmpKind::k16Rgb565;  // BI_BITFIELDS after a 40-byte header
  const uint32_t paletteCount = bpp <= 8 ? (1u << bpp) : 0;
  // Rows are padded to a multiple of 4 bytes. Five pixels at 24 bits are 120 bits: (120 + 31) / 32
  // = 4 words, so 16 bytes with 1 of padding.
  const uint32_t stride = (p.w * bpp + 31) / 32 * 4;
  // Pixel data follows the 14-byte file header, the info header, any separate masks and the
  // palette: 14 + 40 + 1024 = 1078 for 8-bit, 14 + 40 + 12 = 66 for 16-bit.
  const uint32_t off = 14 + header + (masks40 ? 12 : 0) + paletteCount * 4;
  // The zero fill is relied on: header fields not set below, row padding and the 1-bit rows, where
  // bits are only ORed in, all start from 0. For 5 x 3 at 24 bits the buffer has 54 + 48 = 102
  // bytes, of which 101 are needed. At 32 bits there is no padding, so both sizes are equal.
  Bytes b(off + size_t{stride} * p.h, 0);
  *minimalSize = off + size_t{stride} * (p.h - 1) + (p.w * bpp + 7) / 8;
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<uint32_t>(b.size()));
  put32(b, 10, off);
  put32(b, 14, header);
  put32(b, 18, p.w);
  const bool topDown = kind == BmpKind::k24TopDown;
  // A negative height marks rows stored top to bottom.
  put32(b, 22, topDown ? static_cast<uint32_t>(-static_cast<int32_t>(p.h)) : p.h);
  put16(b, 26, 1);
  put16(b, 28, bpp);
  put32(b, 30, v4 || masks40 ? 3 : 0);
  put32(b, 46, paletteCount);
  // The V4 header has the masks inside it, at the same offset 54 where the 40-byte header is
  // followed by its separate ones. Only V4 has the fourth mask, for alpha.
  if (v4) {
    put32(b, 54, 0x00FF0000);
    put32(b, 58, 0x0000FF00);
    put32(b, 62, 0x000000FF);
    put32(b, 66, 0xFF000000);
  }
  if (masks40) {
    put32(b, 54, 0xF800);
    put32(b, 58, 0x07E0);
    put32(b, 62, 0x001F);
  }
  const size_t pal = 14 + header + (masks40 ? 12 : 0);
  for (uint32_t i = 0; i < paletteCount; ++i) {
    // Palette entry i: a grey level (1-bit: black and white).
    const uint8_t v = static_cast<uint8_t>(bpp == 1 ? i * 255 : i);
    // Entries are stored blue, green, red, unused. Green is inverted, so index 205 decodes to
    // (205, 50, 205) and a decoder that misplaces green is noticed.
    b[pal + i * 4] = v;
    b[pal + i * 4 + 1] = static_cast<uint8_t>(255 - v);
    b[pal + i * 4 + 2] = v;
  }
  *expected = Pixels{p.w, p.h, Bytes(p.rgba.size())};
  for (uint32_t y = 0; y < p.h; ++y) {
    // Bottom-up files store the last picture row first: with h = 3, y = 0 goes to stored row 2.
    // The expected pixels stay top to bottom in either case.
    const uint32_t row = topDown ? y : p.h - 1 - y;
    uint8_t* r = b.data() + off + size_t{row} * stride;
    for (uint32_t x = 0; x < p.w; ++x) {
      const uint8_t* s = p.at(x, y);
      uint8_t* e = expected->rgba.data() + (size_t{y} * p.w + x) * 4;
      switch (bpp) {
        case 1: {
          const uint32_t idx = s[0] > 128 ? 1 : 0;
          // The leftmost pixel is the highest bit. Red values 5, 55, 105, 155, 205 give indices 0
          // 0 0 1 1, so the byte is 0x18.
          if (idx) r[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          e[0] = e[2] = static_cast<uint8_t>(idx * 255);
          e[1] = static_cast<uint8_t>(255 - idx * 255);
          e[3] = 255;
          break;
        }
        case 8:
          r[x] = s[0];
          e[0] = e[2] = s[0];
          e[1] = static_cast<uint8_t>(255 - s[0]);
          e[3] = 255;
          break;
        case 16: {
          // Colour (205, 130, 180) reduces to 25, 32 and 22, packed as 0xCC16. The expected values
          // use truncating division, giving (205, 129, 180). The test allows no tolerance, so a
          // decoder that repeats bits instead would differ: red 25 would become 206.
          const uint32_t v = ((s[0] >> 3) << 11) | ((s[1] >> 2) << 5) | (s[2] >> 3);
          put16(b, off + size_t{row} * stride + x * 2, v);
          e[0] = static_cast<uint8_t>((s[0] >> 3) * 255 / 31);
          e[1] = static_cast<uint8_t>((s[1] >> 2) * 255 / 63);
          e[2] = static_cast<uint8_t>((s[2] >> 3) * 255 / 31);
          e[3] = 255;
          break;
        }
        case 24:
          // Pixels are stored blue first.
          r[x * 3] = s[2];
          r[x * 3 + 1] = s[1];
          r[x * 3 + 2] = s[0];
          std::memcpy(e, s, 3);
          e[3] = 255;
          break;
        case 32:
          r[x * 4] = s[2];
          r[x * 4 + 1] = s[1];
          r[x * 4 + 2] = s[0];
          r[x * 4 + 3] = v4 ? s[3] : 0;  // BI_RGB: the fourth byte means nothing
          std::memcpy(e, s, 3);
          e[3] = v4 ? s[3] : 255;
          break;
      }
    }
  }
  return b;
}

// Each test gets its own autorelease pool, which has to outlive the autoreleased data and images
// the test uses. The helpers turn encoded bytes into an image and compare it with the expected
// pixels.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override { pool_->drain(); }
  static NSData* data(const Bytes& b) { return NSData::dataWithBytesLength(b.data(), b.size()); }
  // adopt takes over the reference returned by initWithData without adding one. A failed decode
  // gives an empty Ref, which tests as false.
  static Ref<NSImage> decode(const Bytes& b) { return Ref<NSImage>::adopt(NSImage::alloc()->initWithData(data(b))); }
  // The ASSERT macros return from this helper only; the calling test goes on after a failure.
  static void expectPixels(const NSImage* img, const Pixels& want, int tolerance) {
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->pixelsWide(), static_cast<NSInteger>(want.w));
    ASSERT_EQ(img->pixelsHigh(), static_cast<NSInteger>(want.h));
    EXPECT_TRUE(NSEqualSizes(img->size(), NSMakeSize(static_cast<CGFloat>(want.w), static_cast<CGFloat>(want.h))));
    const Bytes& got = img->rgba_();
    ASSERT_EQ(got.size(), want.rgba.size());
    // Only the largest difference is reported, so a wrong image gives one message rather than one
    // for every byte.
    int worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(int{got[i]} - int{want.rgba[i]});
      if (d > worst) {
        worst = d;
        worstAt = i;
      }
    }
    EXPECT_LE(worst, tolerance) << "pixel " << worstAt / 4 << " channel " << worstAt % 4 << ": got "
                                << int{got[worstAt]} << ", want " << int{want.rgba[worstAt]};
  }
  NSAutoreleasePool* pool_ = nullptr;
};

// PNG is lossless and alpha goes down to 55, so the exact comparison also shows that colour is not
// rounded through premultiplied form.
TEST_F(ImageTest, PNG) {
  const Pixels p = pattern(5, 3, true);
  Ref<NSImage> img = decode(writePNG(p));
  expectPixels(img.get(), p, 0);
  EXPECT_TRUE(img->isValid());
}

TEST_F(ImageTest, JPEG) {
  const Pixels p = pattern(16, 8, false);
  // JPEG is lossy even at quality 100. The colour kinds get more room than grey, which needs no
  // colour conversion.
  expectPixels(decode(writeJPEG(p, JpegKind::kRGB)).get(), p, 12);
  Pixels gray = p;
  for (uint32_t i = 0; i < p.w * p.h; ++i) gray.rgba[i * 4] = gray.rgba[i * 4 + 2] = gray.rgba[i * 4 + 1];
  expectPixels(decode(writeJPEG(p, JpegKind::kGray)).get(), gray, 4);
  expectPixels(decode(writeJPEG(p, JpegKind::kCMYK)).get(), p, 12);
}

TEST_F(ImageTest, GIFWithTransparencyOnItsLogicalScreen) {
  const std::vector<uint8_t> indices = {0, 1, 2, 3, 3, 2, 1, 0};  // 4 x 2
  Ref<NSImage> img = decode(writeGIF(6, 4, 1, 1, 4, 2, indices));
  // The result has the size of the logical screen, not of the frame. Everything outside the frame
  // and each transparent pixel must be zero in all four channels.
  Pixels want{6, 4, Bytes(6 * 4 * 4, 0)};
  const uint8_t colors[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const int idx = indices[size_t(y * 4 + x)];
      if (idx == 3) continue;  // transparent
      // The frame sits at (1, 1), so its first pixel lands at byte (1 * 6 + 1) * 4 = 28.
      uint8_t* q = want.rgba.data() + (size_t(y + 1) * 6 + size_t(x + 1)) * 4;
      std::memcpy(q, colors[idx], 3);
      q[3] = 255;
    }
  expectPixels(img.get(), want, 0);
}

TEST_F(ImageTest, InterlacedGIF) {
  std::vector<uint8_t> indices;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 3; ++x) indices.push_back(static_cast<uint8_t>(y % 3));
  Ref<NSImage> img = decode(writeGIF(3, 10, 0, 0, 3, 10, indices, true));
  Pixels want{3, 10, Bytes(3 * 10 * 4, 0)};
  const uint8_t colors[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (size_t i = 0; i < indices.size(); ++i) {
    std::memcpy(&want.rgba[i * 4], colors[indices[i]], 3);
    want.rgba[i * 4 + 3] = 255;
  }
  expectPixels(img.get(), want, 0);
}

TEST_F(ImageTest, BMPVariants) {
  const Pixels p = pattern(5, 3, true);
  for (BmpKind kind : {BmpKind::k24BottomUp, BmpKind::k24TopDown, BmpKind::k8Palette, BmpKind::k32Rgb,
                       BmpKind::k32BitfieldsV4Alpha, BmpKind::k16Rgb565, BmpKind::k1Bit}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Pixels want{};
    size_t minimal = 0;
    const Bytes b = writeBMP(p, kind, &want, &minimal);
    expectPixels(decode(b).get(), want, 0);
    // Without the padding of the last row the image is whole; one byte less is not.
    expectPixels(decode(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(minimal))).get(), want, 0);
    // One byte below the minimum, the last row is incomplete and the whole image must be rejected,
    // not partly filled.
    EXPECT_FALSE(decode(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(minimal - 1))));
    // Forty bytes end inside the info header, which runs to byte 54 at least.
    EXPECT_FALSE(decode(Bytes(b.begin(), b.begin() + 40)));
  }
}

TEST_F(ImageTest, TIFFVariants) {
  const Pixels p = pattern(5, 3, true);
  Pixels opaque = p;
  for (uint32_t i = 0; i < p.w * p.h; ++i) opaque.rgba[i * 4 + 3] = 255;
  expectPixels(decode(writeTIFF(p, TiffKind::kRGBA)).get(), p, 0);
  expectPixels(decode(writeTIFF(p, TiffKind::kRGB)).get(), opaque, 0);
  // writeTIFF takes grey from red, unlike writeJPEG, which takes it from green.
  Pixels gray = opaque;
  for (uint32_t i = 0; i < p.w * p.h; ++i) gray.rgba[i * 4 + 1] = gray.rgba[i * 4 + 2] = gray.rgba[i * 4];
  expectPixels(decode(writeTIFF(p, TiffKind::kGray)).get(), gray, 0);
  Pixels pal = opaque;
  for (uint32_t i = 0; i < p.w * p.h; ++i) {
    // Mirrors the colour map in writeTIFF: index 205 must decode to (205, 50, 102).
    const uint8_t v = p.rgba[i * 4];
    pal.rgba[i * 4] = v;
    pal.rgba[i * 4 + 1] = static_cast<uint8_t>(255 - v);
    pal.rgba[i * 4 + 2] = static_cast<uint8_t>(v / 2);
  }
  expectPixels(decode(writeTIFF(p, TiffKind::kPalette)).get(), pal, 0);
  // Premultiplied colour comes back unpremultiplied (within rounding).
  expectPixels(decode(writeTIFF(p, TiffKind::kAssociatedAlpha)).get(), p, 3);
}

TEST_F(ImageTest, TruncatedOrForeignDataGivesNil) {
  const Pixels p = pattern(16, 8, true);
  struct Case {
    const char* format;
    Bytes bytes;
  } cases[] = {
      {"png", writePNG(p)},
      {"jpeg", writeJPEG(p, JpegKind::kRGB)},
      {"gif", writeGIF(4, 2, 0, 0, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0})},
      {"tiff", writeTIFF(p, TiffKind::kRGBA)},
  };
  for (const auto& c : cases) {
    // The whole data must decode first; otherwise the failures below would prove nothing about the
    // cut.
    ASSERT_TRUE(decode(c.bytes)) << c.format;
    for (double fraction : {0.2, 0.5, 0.8}) {
      const size_t keep = static_cast<size_t>(static_cast<double>(c.bytes.size()) * fraction);
      Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_FALSE(decode(cut)) << c.format << " cut to " << keep << " of " << c.bytes.size();
    }
    // Eight bytes hold just the PNG signature, or a TIFF header whose directory is gone.
    Bytes header(c.bytes.begin(), c.bytes.begin() + 8);
    EXPECT_FALSE(decode(header)) << c.format;
  }
  const std::string text = "This is no image, just text.";
  EXPECT_FALSE(decode(Bytes(text.begin(), text.end())));
  EXPECT_FALSE(decode(Bytes()));
  EXPECT_EQ(NSImage::alloc()->initWithData(nullptr), nullptr);
  EXPECT_EQ(NSImage::imageWithData(NSData::data()), nullptr);
}

TEST_F(ImageTest, TIFFRepresentationRoundTrip) {
  const Pixels p = pattern(7, 5, true);
  Ref<NSImage> img = decode(writePNG(p));
  ASSERT_TRUE(img);
  NSData* tiff = img->TIFFRepresentation();
  ASSERT_NE(tiff, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(tiff->bytes());
  // A TIFF header is 8 bytes long. The check comes before the bytes are read, and the next line
  // accepts either byte order mark.
  ASSERT_GE(tiff->length(), 8u);
  EXPECT_TRUE((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M'));
  Ref<NSImage> back = Ref<NSImage>::adopt(NSImage::alloc()->initWithData(tiff));
  // The exact match requires the TIFF to hold colour that was not premultiplied.
  expectPixels(back.get(), p, 0);

  // libtiff itself reads it as 8-bit RGBA with unassociated alpha.
  const std::string path = tempPath(".tif");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes, 1, tiff->length(), f);
  // Closing flushes the data, so libtiff sees the complete file.
  std::fclose(f);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint16_t spp = 0, bits = 0, count = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  // extra points to memory owned by the TIFF handle, so it must be read before TIFFClose. The
  // count is asserted first because without the tag the pointer stays null.
  TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &extra);
  EXPECT_EQ(spp, 4);
  EXPECT_EQ(bits, 8);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
  TIFFClose(t);
  std::remove(path.c_str());
  Ref<NSImage> bare = Ref<NSImage>::adopt(NSImage::alloc());  // no pixels: no TIFF
  EXPECT_EQ(bare->TIFFRepresentation(), nullptr);
}

TEST_F(ImageTest, FromFile) {
  const Pixels p = pattern(3, 2, true);
  const Bytes png = writePNG(p);
  const std::string path = tempPath(".png");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  // This image belongs to the autorelease pool, so it is held by a plain pointer and not adopted
  // into a Ref.
  NSImage* img = NSImage::imageWithContentsOfFile(NSString::stringWithStdString(path));
  expectPixels(img, p, 0);
  std::remove(path.c_str());
  EXPECT_EQ(NSImage::imageWithContentsOfFile(NSString::stringWithStdString(path)), nullptr);
  // The size is separate from the pixel grid: halving it leaves pixelsWide at 3. The file is
  // already deleted here, so the image must not depend on it.
  img->setSize(NSMakeSize(1.5f, 1.0f));
  EXPECT_TRUE(NSEqualSizes(img->size(), NSMakeSize(1.5f, 1.0f)));
  EXPECT_EQ(img->pixelsWide(), 3);
}

}  // namespace
