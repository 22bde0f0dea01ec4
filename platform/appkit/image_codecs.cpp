// Decoders (libpng, libjpeg, giflib, libtiff, and our own BMP reader) and the
// TIFF encoder behind NSImage.
#include "appkit/image_codecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace xkt::image {

namespace {

// Callers pass values that fit in 32 bits, so the 64-bit product cannot wrap. The limit of 2^28
// pixels keeps an RGBA buffer at or below 2^30 bytes, and each decoder checks it before it
// allocates pixels.
bool sizeOK(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters.
// Widening to uint32_t before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Each test checks the length before it touches the bytes, so a short buffer falls through to
// kUnknown instead of being read past its end.
Format sniff(const uint8_t* d, size_t n) {
  if (d == nullptr) return Format::kUnknown;
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::kPNG;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::kJPEG;
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return Format::kGIF;
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return Format::kBMP;
  // "II" marks little-endian files and "MM" big-endian ones, so the version number swaps its two
  // bytes between them. 42 is classic TIFF and 43 is BigTIFF.
  if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                 (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43))))
    return Format::kTIFF;
  return Format::kUnknown;
}

// Every decoder builds its result apart and moves it into *out as its last step, so on false the
// caller's bitmap is unchanged.
bool decode(const uint8_t* data, size_t size, Bitmap* out) {
  switch (sniff(data, size)) {
    case Format::kPNG: return decodePNG(data, size, out);
    case Format::kJPEG: return decodeJPEG(data, size, out);
    case Format::kGIF: return decodeGIF(data, size, out);
    case Format::kBMP: return decodeBMP(data, size, out);
    case Format::kTIFF: return decodeTIFF(data, size, out);
    default: return false;
  }
}

// ---- PNG ----------------------------------------------------------------------

bool decodePNG(const uint8_t* data, size_t size, Bitmap* out) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng's simplified API checks this version field, so it must be set after the memset and
  // before the read begins.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) {
    png_image_free(&img);
    return false;
  }
  if (!sizeOK(img.width, img.height)) {
    png_image_free(&img);
    return false;
  }
  // The format has to be chosen between the two read calls: PNG_IMAGE_SIZE derives the buffer size
  // from it, and the finishing call converts palette, gray or 16-bit sources to it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, top row first, which is the layout Bitmap
  // expects.
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  // Warnings (a bad CRC in an ancillary chunk, data after the end) are
  // tolerated; errors (missing or short image data) were answered above.
  out->width = img.width;
  out->height = img.height;
  out->rgba = std::move(pixels);
  png_image_free(&img);
  return true;
}

// ---- JPEG ---------------------------------------------------------------------

namespace {

// libjpeg sees just the mgr part. It must stay the first member, because jpegFail casts the
// jpeg_error_mgr pointer back to the whole struct to find the jump buffer.
struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands in the setjmp of runJpeg, so
// this may be called only while runJpeg is active.
[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Warnings (premature end of data, corrupt data) make the image unusable.
void jpegMessage(j_common_ptr cinfo, int level) {
  // Negative levels are warnings and are turned into failures; levels of zero and up are trace
  // messages and are dropped.
  if (level < 0) jpegFail(cinfo);
}

void jpegSilence(j_common_ptr) {}

// The row buffer and the output are reached through this struct because a long jump runs no
// destructors: a vector local to runJpeg would leak on an error.
struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  const uint8_t* data;
  size_t size;
  Bitmap* out;
  std::vector<uint8_t> row;
};

// Runs with every piece of state in *job, so that the long jump of an error
// leaves no local to restore.
bool runJpeg(JpegJob* job) {
  // The second return, after an error anywhere below, comes through here. It has to be armed
  // before the first libjpeg call, since even creating the decompressor can fail.
  if (setjmp(job->errors.jump) != 0) {
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  jpeg_create_decompress(&job->cinfo);
  jpeg_mem_src(&job->cinfo, const_cast<unsigned char*>(job->data), static_cast<unsigned long>(job->size));
  if (jpeg_read_header(&job->cinfo, TRUE) != JPEG_HEADER_OK) jpegFail(reinterpret_cast<j_common_ptr>(&job->cinfo));
  // Checked on the header's dimensions, before libjpeg sets up its decoding buffers and before the
  // output is allocated.
  if (!sizeOK(job->cinfo.image_width, job->cinfo.image_height)) jpegFail(reinterpret_cast<j_common_ptr>(&job->cinfo));
  const bool cmyk = job->cinfo.jpeg_color_space == JCS_CMYK || job->cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg can turn YCCK into CMYK but not either of them into RGB, so those two are fetched as
  // CMYK and converted below. Both output spaces have four bytes per pixel, hence one row size for
  // both.
  job->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&job->cinfo);
  const uint32_t w = job->cinfo.output_width, h = job->cinfo.output_height;
  job->out->width = w;
  job->out->height = h;
  job->out->rgba.assign(size_t{w} * h * 4, 0);
  job->row.assign(size_t{w} * 4, 0);
  // Adobe writes CMYK inverted.
  const bool inverted = job->cinfo.saw_Adobe_marker;
  while (job->cinfo.output_scanline < h) {
    // Read before jpeg_read_scanlines, which advances output_scanline; afterwards it would name
    // the next row.
    const uint32_t y = job->cinfo.output_scanline;
    JSAMPROW rows[1] = {job->row.data()};
    if (jpeg_read_scanlines(&job->cinfo, rows, 1) != 1) jpegFail(reinterpret_cast<j_common_ptr>(&job->cinfo));
    uint8_t* dst = job->out->rgba.data() + size_t{y} * w * 4;
    if (!cmyk) {
      std::memcpy(dst, job->row.data(), size_t{w} * 4);
      continue;
    }
    for (uint32_t x = 0; x < w; ++x) {
      int c = job->row[x * 4], m = job->row[x * 4 + 1], yy = job->row[x * 4 + 2], k = job->row[x * 4 + 3];
      // After this step 255 means no ink in both cases, so colour times black gives the light that
      // remains. With c = 255 and k = 128 in an inverted file, red is 255 * 128 / 255 = 128; a
      // file that is not inverted stores the same pixel as 0 and 127.
      if (!inverted) {
        c = 255 - c;
        m = 255 - m;
        yy = 255 - yy;
        k = 255 - k;
      }
      dst[x * 4] = static_cast<uint8_t>(c * k / 255);
      dst[x * 4 + 1] = static_cast<uint8_t>(m * k / 255);
      dst[x * 4 + 2] = static_cast<uint8_t>(yy * k / 255);
      dst[x * 4 + 3] = 255;
    }
  }
  // Finishing reads on to the end marker, so a warning raised there still fails the image although
  // all rows are in place.
  jpeg_finish_decompress(&job->cinfo);
  jpeg_destroy_decompress(&job->cinfo);
  return true;
}

}  // namespace

bool decodeJPEG(const uint8_t* data, size_t size, Bitmap* out) {
  // On the heap, so that its contents stay well defined after the long jump, and unique_ptr frees
  // it on either result.
  auto job = std::make_unique<JpegJob>();
  // Zeroed so that jpeg_destroy_decompress finds no memory manager to release if creation itself
  // fails.
  std::memset(&job->cinfo, 0, sizeof job->cinfo);
  // jpeg_std_error fills in the whole table of handlers, so the three replacements have to follow
  // it.
  job->cinfo.err = jpeg_std_error(&job->errors.mgr);
  job->errors.mgr.error_exit = jpegFail;
  job->errors.mgr.emit_message = jpegMessage;
  job->errors.mgr.output_message = jpegSilence;
  job->data = data;
  job->size = size;
  Bitmap result;
  job->out = &result;
  if (!runJpeg(job.get())) return false;
  *out = std::move(result);
  return true;
}

// ---- GIF ----------------------------------------------------------------------

namespace {

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Copies at most what is left and answers the count; a short count is how giflib learns that the
// data has ended. pos never passes size, so the subtraction cannot wrap.
int gifRead(GifFileType* gif, GifByteType* buf, int len) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

}  // namespace

bool decodeGIF(const uint8_t* data, size_t size, Bitmap* out) {
  GifSource src{data, size, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &error);
  if (gif == nullptr) return false;
  // Declared after src, so it is destroyed first and giflib is closed while its source still
  // exists. It covers every return below.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  // Slurp decodes the whole file, so damage in a later frame also fails the image, although just
  // the first frame is drawn.
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) return false;
  const SavedImage& image = gif->SavedImages[0];
  const GifImageDesc& d = image.ImageDesc;
  // A frame's own colour table takes precedence over the file's shared one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (map == nullptr || image.RasterBits == nullptr || d.Width <= 0 || d.Height <= 0) return false;
  // The bitmap has the size of the logical screen, not of the frame; the frame's size stands in
  // when the screen gives none.
  uint32_t w = gif->SWidth > 0 ? static_cast<uint32_t>(gif->SWidth) : static_cast<uint32_t>(d.Width);
  uint32_t h = gif->SHeight > 0 ? static_cast<uint32_t>(gif->SHeight) : static_cast<uint32_t>(d.Height);
  if (!sizeOK(w, h)) return false;
  // NO_TRANSPARENT_COLOR is -1, which no byte index equals, so a frame without a graphics control
  // block has no transparent pixels.
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  Bitmap b;
  b.width = w;
  b.height = h;
  b.rgba.assign(size_t{w} * h * 4, 0);  // outside the frame: transparent
  for (int y = 0; y < d.Height; ++y) {
    // The frame may stick out of the screen and is clipped per pixel. With Left = 5, Width = 10
    // and a screen 12 wide, x = 0 to 6 land in columns 5 to 11 and the rest is skipped.
    const int64_t cy = int64_t{d.Top} + y;
    if (cy < 0 || cy >= h) continue;
    for (int x = 0; x < d.Width; ++x) {
      const int64_t cx = int64_t{d.Left} + x;
      if (cx < 0 || cx >= w) continue;
      const int index = image.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
      // Such pixels keep the zero bytes from the assign above, so an index past the colour table
      // turns transparent instead of failing the image.
      if (index == transparent || index >= map->ColorCount) continue;
      uint8_t* p = b.rgba.data() + (size_t(cy) * w + size_t(cx)) * 4;
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  }
  *out = std::move(b);
  return true;
}

// ---- BMP ----------------------------------------------------------------------

namespace {

// Extracts one colour component from a packed pixel. The shift is the number of zero bits below
// the mask and max the largest value the component can hold.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Channel(uint32_t m = 0) : mask(m) {
    // Without this return the loop below would find no set bit to stop at.
    if (m == 0) return;
    while (((m >> shift) & 1) == 0) ++shift;
    max = m >> shift;
  }
  // Stretches the component to 0...255. For mask 0x7C00 the shift is 10 and max is 31, so a stored
  // 31 gives 255 and a stored 16 gives 16 * 255 / 31 = 131. A mask of zero answers the caller's
  // default.
  uint8_t get(uint32_t px, uint8_t missing) const {
    if (mask == 0 || max == 0) return missing;
    return static_cast<uint8_t>(((px & mask) >> shift) * 255 / max);
  }
};

}  // namespace

bool decodeBMP(const uint8_t* d, size_t n, Bitmap* out) {
  // 26 bytes are the 14-byte file header plus the smallest info header of 12, enough for all the
  // fixed offsets read in the short branch below.
  if (n < 26 || d[0] != 'B' || d[1] != 'M') return false;
  const uint32_t offBits = le32(d + 10);
  const uint32_t headerSize = le32(d + 14);
  if (headerSize < 12 || 14 + uint64_t{headerSize} > n) return false;
  int64_t width, height;
  uint32_t bpp, compression = 0, colorsUsed = 0;
  // The 12-byte header has 16-bit dimensions and neither a compression nor a colour count field,
  // so those two keep their zero defaults.
  if (headerSize == 12) {
    width = le16(d + 18);
    height = static_cast<int16_t>(le16(d + 20));
    bpp = le16(d + 24);
  } else {
    if (headerSize < 40) return false;
    width = static_cast<int32_t>(le32(d + 18));
    height = static_cast<int32_t>(le32(d + 22));
    bpp = le16(d + 28);
    compression = le32(d + 30);
    colorsUsed = le32(d + 46);
  }
  // A negative height means the rows are stored top first. The values are 64 bits wide, so
  // negating even -2^31 does not overflow.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || !sizeOK(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) return false;
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);

  // Channel masks: given by BI_BITFIELDS (3) / BI_ALPHABITFIELDS (6), else the defaults.
  Channel r, g, b, a;
  size_t afterHeader = 14 + headerSize;
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return false;
    const uint8_t* masks = d + 54;
    if (headerSize == 40) {
      const size_t count = compression == 6 ? 4 : 3;
      if (54 + count * 4 > n) return false;
      afterHeader += count * 4;
    }
    r = Channel(le32(masks));
    g = Channel(le32(masks + 4));
    b = Channel(le32(masks + 8));
    // Without an alpha mask a stays zero, and get then answers 255, so the pixels come out opaque.
    if (compression == 6 || headerSize >= 56) a = Channel(le32(masks + 12));
  } else if (compression == 0) {
    if (bpp == 16) {
      // Five bits per component; the top bit is not used, so 0x7FFF is white.
      r = Channel(0x7C00);
      g = Channel(0x03E0);
      b = Channel(0x001F);
    } else if (bpp == 32) {
      // No alpha mask is set here: the top byte of an uncompressed 32-bit pixel is ignored and the
      // pixel is opaque.
      r = Channel(0x00FF0000);
      g = Channel(0x0000FF00);
      b = Channel(0x000000FF);
    }
  } else {
    return false;  // run-length and embedded JPEG/PNG bitmaps are not supported
  }

  std::vector<uint8_t> palette;  // RGB triples
  if (bpp == 1 || bpp == 4 || bpp == 8) {
    if (compression != 0) return false;
    const uint32_t maxColors = 1u << bpp;
    // A count of zero means a full palette, and a count too large is cut to it: for 4 bits per
    // pixel both give 16.
    const uint32_t colors = colorsUsed == 0 || colorsUsed > maxColors ? maxColors : colorsUsed;
    // The short header comes with 3-byte entries, the others with 4-byte ones whose last byte is
    // skipped. Both store blue first, so the pushes below reverse the order.
    const size_t entry = headerSize == 12 ? 3 : 4;
    if (afterHeader + size_t{colors} * entry > n) return false;
    for (uint32_t i = 0; i < colors; ++i) {
      const uint8_t* e = d + afterHeader + i * entry;
      palette.push_back(e[2]);
      palette.push_back(e[1]);
      palette.push_back(e[0]);
    }
  } else if (bpp != 16 && bpp != 24 && bpp != 32) {
    return false;
  }

  // Rows are padded to a multiple of 4 bytes. Five pixels at 24 bits are 120 bits, so stride is
  // 151 / 32 * 4 = 16 while lastRow is 15.
  const uint64_t stride = (uint64_t{w} * bpp + 31) / 32 * 4;
  const uint64_t lastRow = (uint64_t{w} * bpp + 7) / 8;
  // Covers every row read below, so the pixel loop needs no bounds checks on row. The last row is
  // counted without padding, which lets in files that leave it off. sizeOK has made sure that h is
  // at least 1.
  if (offBits >= n || uint64_t{offBits} + stride * (h - 1) + lastRow > n) return false;

  Bitmap bm;
  bm.width = w;
  bm.height = h;
  bm.rgba.resize(size_t{w} * h * 4);
  const size_t colors = palette.size() / 3;
  for (uint32_t y = 0; y < h; ++y) {
    // Unless the file is top-down, its first row is the bottom of the picture.
    const uint32_t srcRow = topDown ? y : h - 1 - y;
    const uint8_t* row = d + offBits + stride * srcRow;
    uint8_t* dst = bm.rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const uint32_t bit = x * bpp;
          // The leftmost pixel sits in the highest bits. At 4 bits per pixel, x = 2 gives bit 8,
          // so byte 1 shifted by 4, and x = 3 gives bit 12, so byte 1 shifted by 0. Since w is at
          // most 2^28, x * bpp stays within 32 bits.
          const uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          // The palette may be shorter than the index range; a pixel past its end fails the whole
          // image.
          if (index >= colors) return false;
          std::memcpy(dst, &palette[index * 3], 3);
          dst[3] = 255;
          break;
        }
        case 24:
          dst[0] = row[x * 3 + 2];
          dst[1] = row[x * 3 + 1];
          dst[2] = row[x * 3];
          dst[3] = 255;
          break;
        case 16:
        case 32: {
          const uint32_t px = bpp == 16 ? le16(row + x * 2) : le32(row + x * 4);
          dst[0] = r.get(px, 0);
          dst[1] = g.get(px, 0);
          dst[2] = b.get(px, 0);
          dst[3] = a.get(px, 255);
          break;
        }
        default:
          return false;
      }
    }
  }
  *out = std::move(bm);
  return true;
}

// ---- TIFF ---------------------------------------------------------------------

namespace {

// The stream that libtiff's callbacks work on. A non-null out selects the growing vector,
// otherwise data and size describe the input. pos may lie past the end: reads then answer 0 and a
// write fills the gap with zeros.
struct TiffMemory {
  const uint8_t* data = nullptr;  // reading
  std::vector<uint8_t>* out = nullptr;  // writing
  size_t size = 0;
  uint64_t pos = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  // Reading also works on a file being written, as libtiff may go back to what it has already put
  // out.
  const size_t size = m->out ? m->out->size() : m->size;
  const uint8_t* base = m->out ? m->out->data() : m->data;
  if (n <= 0 || m->pos >= size) return 0;
  const size_t count = std::min(static_cast<size_t>(n), static_cast<size_t>(size - m->pos));
  std::memcpy(buf, base + m->pos, count);
  m->pos += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (m->out == nullptr || n < 0) return 0;
  const uint64_t end = m->pos + static_cast<uint64_t>(n);
  // Grows only when the write passes the end; a write after seeking back overwrites bytes in
  // place.
  if (end > m->out->size()) m->out->resize(end);
  std::memcpy(m->out->data() + m->pos, buf, static_cast<size_t>(n));
  m->pos = end;
  return n;
}

toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  const uint64_t size = m->out ? m->out->size() : m->size;
  uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? size : 0;
  // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back: from
  // pos 10, an offset of -4 leads to 6.
  m->pos = base + off;
  return m->pos;
}

// Nothing to release: the buffers belong to whoever made the TiffMemory.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) {
  auto* m = static_cast<TiffMemory*>(h);
  return m->out ? m->out->size() : m->size;
}
// Answering 0 declines memory mapping, so libtiff gets its data through tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// Answering 1 tells libtiff that the message is dealt with, which keeps it from the global
// handlers; failures reach the callers as return values.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Answers null on failure. libtiff keeps m as its handle, so m must outlive the TIFF; the options
// are copied on opening and can be freed at once.
TIFF* openTiff(TiffMemory* m, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffQuiet, nullptr);
  TIFF* t = TIFFClientOpenExt("memory", mode, m, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                              tiffMap, tiffUnmap, opts);
  TIFFOpenOptionsFree(opts);
  return t;
}

struct TiffCloser {
  TIFF* t;
  ~TiffCloser() {
    if (t) TIFFClose(t);
  }
};

// 8-bit contiguous RGB(A) and gray(+alpha) strips read as they are (exact,
// also for unassociated alpha, which the RGBA interface would premultiply).
bool readDirect(TIFF* t, uint32_t w, uint32_t h, Bitmap* b, bool* handled) {
  *handled = false;
  // The result has three cases: false is a failure, true with *handled set means b is filled, and
  // true without it sends the caller to the RGBA interface.
  uint16_t bits = 0, spp = 0, photometric = 0, planar = PLANARCONFIG_CONTIG;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  if (!TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits) ||
      !TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp) ||
      !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
    return false;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  if (bits != 8 || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(t)) return true;
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
  const bool gray = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                    (spp == 1 || spp == 2);
  if (!rgb && !gray) return true;
  const bool hasAlpha = spp == 4 || spp == 2;
  // Associated or unspecified extra samples are left to the general path, because this one copies
  // the alpha without adjusting the colour.
  if (hasAlpha && (extraCount != 1 || extra == nullptr || extra[0] != EXTRASAMPLE_UNASSALPHA)) return true;
  *handled = true;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  if (orientation != ORIENTATION_TOPLEFT) {
    *handled = false;
    return true;
  }
  const tmsize_t lineSize = TIFFScanlineSize(t);
  // The inner loop reads w * spp bytes of each line, so a shorter scanline has to be refused here.
  if (lineSize < static_cast<tmsize_t>(size_t{w} * spp)) return false;
  std::vector<uint8_t> line(static_cast<size_t>(lineSize));
  b->rgba.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    // Rows are asked for in ascending order, since compressed strips can be decoded only from
    // their start onward.
    if (TIFFReadScanline(t, line.data(), y, 0) != 1) return false;
    uint8_t* dst = b->rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
      const uint8_t* s = line.data() + size_t{x} * spp;
      if (rgb) {
        dst[0] = s[0];
        dst[1] = s[1];
        dst[2] = s[2];
        dst[3] = hasAlpha ? s[3] : 255;
      } else {
        // In MINISWHITE images 0 is white, so a stored 0 becomes 255. The alpha sample is not
        // inverted.
        const uint8_t v = photometric == PHOTOMETRIC_MINISWHITE ? static_cast<uint8_t>(255 - s[0]) : s[0];
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = hasAlpha ? s[1] : 255;
      }
    }
  }
  return true;
}

}  // namespace

bool decodeTIFF(const uint8_t* data, size_t size, Bitmap* out) {
  TiffMemory m;
  m.data = data;
  m.size = size;
  TIFF* t = openTiff(&m, "rm");
  if (t == nullptr) return false;
  // m was declared earlier, so the TIFF is closed before its stream goes away.
  TiffCloser closer{t};
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h)) return false;
  if (!sizeOK(w, h)) return false;
  Bitmap b;
  b.width = w;
  b.height = h;
  bool handled = false;
  if (!readDirect(t, w, h, &b, &handled)) return false;
  if (!handled) {
    char message[1024];
    // libtiff writes the reason for a refusal into message and expects 1024 bytes there.
    if (!TIFFRGBAImageOK(t, message)) return false;
    std::vector<uint32_t> raster(size_t{w} * h);
    // Asking for a top-left origin spares flipping the rows. The last argument makes libtiff stop
    // at the first read error rather than carry on with a partly filled raster.
    if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) return false;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    // The RGBA interface answers premultiplied colour when there is alpha.
    const bool premultiplied = extraCount > 0;
    b.rgba.resize(size_t{w} * h * 4);
    for (size_t i = 0; i < raster.size(); ++i) {
      const uint32_t px = raster[i];
      uint8_t* p = b.rgba.data() + i * 4;
      p[0] = static_cast<uint8_t>(TIFFGetR(px));
      p[1] = static_cast<uint8_t>(TIFFGetG(px));
      p[2] = static_cast<uint8_t>(TIFFGetB(px));
      p[3] = static_cast<uint8_t>(TIFFGetA(px));
      // Alpha 0 would divide by zero, and alpha 255 leaves the colour as it is.
      if (premultiplied && p[3] != 0 && p[3] != 255) {
        // Undoes the multiplication with rounding: colour 64 at alpha 128 gives (64 * 255 + 64) /
        // 128 = 128. A colour larger than its alpha would pass 255 and is clamped.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255, (p[c] * 255 + p[3] / 2) / p[3]));
      }
    }
  }
  *out = std::move(b);
  return true;
}

bool encodeTIFF(const Bitmap& bm, std::vector<uint8_t>* out) {
  // The exact size check is what lets the row loop copy without further bounds checks.
  if (bm.width == 0 || bm.height == 0 || bm.rgba.size() != size_t{bm.width} * bm.height * 4) return false;
  std::vector<uint8_t> bytes;
  TiffMemory m;
  m.out = &bytes;
  TIFF* t = openTiff(&m, "w");
  if (t == nullptr) return false;
  bool ok = true;
  {
    // The inner scope closes the TIFF, which may still write, before bytes is moved out below.
    TiffCloser closer{t};
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    // The chain stops at the first field refused. The strip size comes last because
    // TIFFDefaultStripSize works from the width, sample and layout fields set before it.
    ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, bm.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, bm.height) &&
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4) &&
         TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
         TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra) &&
         TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
         TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
         TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // TIFFWriteScanline takes a non-const buffer that an encoder may alter, so each row goes
    // through a copy and bm stays untouched.
    std::vector<uint8_t> line(size_t{bm.width} * 4);
    for (uint32_t y = 0; ok && y < bm.height; ++y) {
      std::memcpy(line.data(), bm.rgba.data() + size_t{y} * bm.width * 4, line.size());
      ok = TIFFWriteScanline(t, line.data(), y, 0) == 1;
    }
    // TIFFClose returns nothing, so flushing here is the way to notice that the final strip or
    // directory could not be written.
    if (ok) ok = TIFFFlush(t) == 1;
  }
  if (!ok) return false;
  *out = std::move(bytes);
  return true;
}

}  // namespace xkt::image
