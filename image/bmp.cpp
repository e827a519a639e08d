// The bitmap branch of image_decode. bmp_read_header reads the file header and
// the info header (OS/2 core of 12 bytes, Windows headers of 40, 52, 56, 108
// and 124 bytes), checks everything that does not depend on the image module's
// size limit and records what bmp_read_pixels needs: the row order, the bit
// depth, the palette and the channel masks. bmp_read_pixels then brings the
// pixels of every supported layout (1, 4 and 8-bit palettes, RLE8, RLE4,
// 16 and 32-bit masks, 24-bit) into R, G, B, A bytes, top row first.
//
// Alpha is 255 for every pixel unless a 56-byte or larger header with
// bitfields supplies an alpha mask. Pixels that RLE data skips are black.
// Every offset and size is computed in 64 bits; nothing is read outside
// data[0, size) or written outside the width x height x 4 bytes given.
#include "image/bmp.h"

#include <cstring>

namespace {

constexpr int64_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;

enum BmpCompression : int32_t {
  BMP_RGB = 0,
  BMP_RLE8 = 1,
  BMP_RLE4 = 2,
  BMP_BITFIELDS = 3,
};

// One channel of a masked pixel: (pixel & mask) >> shift is a value of
// `bits` bits, brought to 0..255 as floor(value x 255 / (2^bits - 1)).
struct Channel {
  uint32_t mask;
  int32_t shift;
  int32_t bits;
};

uint32_t read_u16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool known_header_size(uint32_t n) {
  return n == kCoreHeaderSize || n == 40 || n == 52 || n == 56 || n == 108 || n == 124;
}

// Bytes of one stored row, padded to 4.
int64_t row_stride(const BmpInfo* info) {
  return (static_cast<int64_t>(info->width) * info->bit_count + 31) / 32 * 4;
}

// Bytes that an uncompressed image needs after the pixel offset; the last
// row's padding may be missing.
int64_t packed_size(const BmpInfo* info) {
  return row_stride(info) * (info->height - 1) +
         (static_cast<int64_t>(info->width) * info->bit_count + 7) / 8;
}

// A mask must be one run of set bits (or empty) for its value to have a width.
bool make_channel(uint32_t mask, Channel* c) {
  c->mask = mask;
  c->shift = 0;
  c->bits = 0;
  if (mask == 0) return true;
  while (((mask >> c->shift) & 1u) == 0) ++c->shift;
  const uint32_t run = mask >> c->shift;
  while (c->bits < 32 && ((run >> c->bits) & 1u) != 0) ++c->bits;
  return c->bits == 32 || (run >> c->bits) == 0;
}

uint8_t scale(uint32_t value, int32_t bits) {
  const uint64_t max = (uint64_t{1} << bits) - 1;
  return static_cast<uint8_t>(static_cast<uint64_t>(value) * 255 / max);
}

// The palette as RGBA words in memory order, one entry per possible index.
struct Palette {
  uint8_t rgba[256][4];
  int32_t count;
};

void load_palette(const BmpInfo* info, const uint8_t* data, Palette* pal) {
  pal->count = info->palette_count;
  for (int32_t i = 0; i < pal->count; ++i) {
    const uint8_t* e = data + static_cast<int64_t>(info->palette_offset) +
                       static_cast<int64_t>(i) * info->palette_entry_size;
    pal->rgba[i][0] = e[2];
    pal->rgba[i][1] = e[1];
    pal->rgba[i][2] = e[0];
    pal->rgba[i][3] = 255;
  }
}

int32_t decode_indexed(const BmpInfo* info, const uint8_t* data, const Palette& pal,
                       uint8_t* pixels) {
  const int32_t w = info->width;
  const int32_t h = info->height;
  const int32_t bits = info->bit_count;
  const int64_t stride = row_stride(info);
  const uint32_t per_byte_mask = (1u << bits) - 1;
  for (int32_t y = 0; y < h; ++y) {
    const int64_t stored = info->top_down ? y : h - 1 - y;
    const uint8_t* src = data + static_cast<int64_t>(info->pixel_offset) + stored * stride;
    uint8_t* out = pixels + static_cast<int64_t>(y) * w * 4;
    for (int32_t x = 0; x < w; ++x) {
      uint32_t index;
      if (bits == 8) {
        index = src[x];
      } else {
        const int64_t bit = static_cast<int64_t>(x) * bits;
        index = (src[bit >> 3] >> (8 - bits - (bit & 7))) & per_byte_mask;
      }
      if (index >= static_cast<uint32_t>(pal.count)) return BMP_BAD_PIXELS;
      std::memcpy(out + static_cast<int64_t>(x) * 4, pal.rgba[index], 4);
    }
  }
  return BMP_OK;
}

// 24-bit, and 32-bit with the usual masks: B, G, R byte order in the file.
// The three bytes are read before any is written, so the loop needs no reload.
template <int32_t kBytesPerPixel>
int32_t decode_bgr(const BmpInfo* info, const uint8_t* data, uint8_t* pixels) {
  const int32_t w = info->width;
  const int32_t h = info->height;
  const int64_t stride = row_stride(info);
  for (int32_t y = 0; y < h; ++y) {
    const int64_t stored = info->top_down ? y : h - 1 - y;
    const uint8_t* src = data + static_cast<int64_t>(info->pixel_offset) + stored * stride;
    uint8_t* out = pixels + static_cast<int64_t>(y) * w * 4;
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t b = src[0];
      const uint8_t g = src[1];
      const uint8_t r = src[2];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = 255;
      out += 4;
      src += kBytesPerPixel;
    }
  }
  return BMP_OK;
}

int32_t decode_masked(const BmpInfo* info, const uint8_t* data, uint8_t* pixels) {
  Channel ch[4];
  for (int32_t c = 0; c < 4; ++c) {
    if (!make_channel(info->masks[c], &ch[c])) return BMP_UNSUPPORTED_MASKS;
  }
  // Widths up to 8 bits go through a table; wider ones are scaled directly.
  uint8_t table[4][256];
  for (int32_t c = 0; c < 4; ++c) {
    if (ch[c].bits > 0 && ch[c].bits <= 8) {
      for (uint32_t v = 0; v < (1u << ch[c].bits); ++v) table[c][v] = scale(v, ch[c].bits);
    }
  }
  const int32_t w = info->width;
  const int32_t h = info->height;
  const int32_t bytes_per_pixel = info->bit_count / 8;
  const int64_t stride = row_stride(info);
  for (int32_t y = 0; y < h; ++y) {
    const int64_t stored = info->top_down ? y : h - 1 - y;
    const uint8_t* src = data + static_cast<int64_t>(info->pixel_offset) + stored * stride;
    uint8_t* out = pixels + static_cast<int64_t>(y) * w * 4;
    for (int32_t x = 0; x < w; x++, src += bytes_per_pixel, out += 4) {
      const uint32_t v = bytes_per_pixel == 2 ? read_u16(src) : read_u32(src);
      for (int32_t c = 0; c < 4; ++c) {
        const Channel& k = ch[c];
        if (k.bits == 0) {
          out[c] = c == 3 ? 255 : 0;
        } else {
          const uint32_t part = (v & k.mask) >> k.shift;
          out[c] = k.bits <= 8 ? table[c][part] : scale(part, k.bits);
        }
      }
    }
  }
  return BMP_OK;
}

// RLE8 and RLE4. Rows are counted from the bottom. Pixels of a run that fall
// beyond the right edge are dropped; data that would place pixels above the
// top row, a delta that leaves the image, an index past the palette or data
// that ends before the image is complete make the file corrupt.
int32_t decode_rle(const BmpInfo* info, const uint8_t* data, int32_t size, const Palette& pal,
                   uint8_t* pixels) {
  const int64_t w = info->width;
  const int64_t h = info->height;
  const bool four = info->compression == BMP_RLE4;
  for (int64_t i = 0; i < w * h; ++i) {
    pixels[i * 4 + 0] = 0;
    pixels[i * 4 + 1] = 0;
    pixels[i * 4 + 2] = 0;
    pixels[i * 4 + 3] = 255;
  }
  int64_t pos = info->pixel_offset;
  const int64_t end = size;
  int64_t x = 0;
  int64_t y = 0;
  auto put = [&](uint32_t index) -> bool {
    if (x < w) {
      if (index >= static_cast<uint32_t>(pal.count)) return false;
      std::memcpy(pixels + ((h - 1 - y) * w + x) * 4, pal.rgba[index], 4);
    }
    x++;
    return true;
  };
  while (true) {
    if (end - pos < 2) return (y >= h && x == 0) ? BMP_OK : BMP_TRUNCATED;
    const uint32_t count = data[pos];
    const uint32_t value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      if (y >= h) return BMP_BAD_PIXELS;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = four ? ((i & 1) ? value & 15 : value >> 4) : value;
        if (!put(index)) return BMP_BAD_PIXELS;
      }
    } else if (value == 0) {
      x = 0;
      y++;
    } else if (value == 1) {
      return BMP_OK;
    } else if (value == 2) {
      if (end - pos < 2) return BMP_TRUNCATED;
      x += data[pos];
      y += data[pos + 1];
      pos += 2;
      if (x > w || y >= h) return BMP_BAD_PIXELS;
    } else {
      if (y >= h) return BMP_BAD_PIXELS;
      const int64_t bytes = four ? (static_cast<int64_t>(value) + 1) / 2 : value;
      const int64_t padded = (bytes + 1) & ~int64_t{1};
      if (end - pos < bytes) return BMP_TRUNCATED;
      for (uint32_t i = 0; i < value; ++i) {
        const uint32_t index =
            four ? ((i & 1) ? data[pos + i / 2] & 15 : data[pos + i / 2] >> 4) : data[pos + i];
        if (!put(index)) return BMP_BAD_PIXELS;
      }
      pos += end - pos < padded ? bytes : padded;
    }
  }
}

// What the headers say beyond BmpInfo, for the palette's placement.
struct HeaderExtras {
  uint32_t colours_used;
  int64_t palette_offset;  // just past the headers and any masks after them
};

// The file header and the info header of any known size, into b.
int32_t read_headers(const uint8_t* data, int32_t size, BmpInfo* b, HeaderExtras* extras) {
  if (data == nullptr) return BMP_BAD_ARGUMENT;
  if (size < 2 || data[0] != 'B' || data[1] != 'M') return BMP_NOT_A_BITMAP;
  if (size < kFileHeaderSize + 4) return BMP_TRUNCATED;
  b->pixel_offset = read_u32(data + 10);
  b->header_size = read_u32(data + 14);
  if (!known_header_size(b->header_size)) return BMP_UNSUPPORTED_HEADER;
  const int64_t header_end = kFileHeaderSize + b->header_size;
  if (size < header_end) return BMP_TRUNCATED;
  const uint8_t* ih = data + kFileHeaderSize;
  extras->colours_used = 0;
  extras->palette_offset = header_end;
  if (b->header_size == kCoreHeaderSize) {
    b->width = static_cast<int32_t>(read_u16(ih + 4));
    b->height = static_cast<int32_t>(read_u16(ih + 6));
    b->bit_count = static_cast<int32_t>(read_u16(ih + 10));
    b->compression = BMP_RGB;
    b->palette_entry_size = 3;
    return BMP_OK;
  }
  b->width = static_cast<int32_t>(read_u32(ih + 4));
  int32_t height = static_cast<int32_t>(read_u32(ih + 8));
  b->bit_count = static_cast<int32_t>(read_u16(ih + 14));
  const uint32_t compression = read_u32(ih + 16);
  if (compression > BMP_BITFIELDS) return BMP_UNSUPPORTED_COMPRESSION;  // JPEG, PNG and the rest
  b->compression = static_cast<int32_t>(compression);
  extras->colours_used = read_u32(ih + 32);
  b->palette_entry_size = 4;
  if (height < 0) {
    if (height == INT32_MIN) return BMP_BAD_HEADER;
    b->top_down = 1;
    height = -height;
  }
  b->height = height;
  if (b->compression == BMP_BITFIELDS) {
    if (b->header_size == 40) {
      if (size < header_end + 12) return BMP_TRUNCATED;
      for (int32_t c = 0; c < 3; ++c) b->masks[c] = read_u32(data + header_end + 4 * c);
      extras->palette_offset = header_end + 12;
    } else {
      for (int32_t c = 0; c < 3; ++c) b->masks[c] = read_u32(ih + 40 + 4 * c);
      if (b->header_size >= 56) b->masks[3] = read_u32(ih + 52);
    }
  }
  return BMP_OK;
}

// The depth each compression method takes, and the masks of the
// uncompressed 16 and 32-bit layouts.
int32_t check_layout(BmpInfo* b) {
  switch (b->compression) {
    case BMP_RGB:
      if (b->bit_count != 1 && b->bit_count != 4 && b->bit_count != 8 && b->bit_count != 16 &&
          b->bit_count != 24 && b->bit_count != 32) {
        return BMP_UNSUPPORTED_DEPTH;
      }
      if (b->bit_count == 16) {
        b->masks[0] = 0x7C00;
        b->masks[1] = 0x03E0;
        b->masks[2] = 0x001F;
      } else if (b->bit_count == 32) {
        b->masks[0] = 0x00FF0000;
        b->masks[1] = 0x0000FF00;
        b->masks[2] = 0x000000FF;
      }
      return BMP_OK;
    case BMP_RLE8:
    case BMP_RLE4:
      if (b->bit_count != (b->compression == BMP_RLE8 ? 8 : 4)) return BMP_UNSUPPORTED_DEPTH;
      // Compressed rows are stored bottom-up, always.
      return b->top_down ? BMP_BAD_HEADER : BMP_OK;
    case BMP_BITFIELDS:
      if (b->bit_count != 16 && b->bit_count != 32) return BMP_UNSUPPORTED_DEPTH;
      for (int32_t c = 0; c < 4; ++c) {
        Channel unused;
        if (!make_channel(b->masks[c], &unused)) return BMP_UNSUPPORTED_MASKS;
      }
      return BMP_OK;
    default:
      return BMP_UNSUPPORTED_COMPRESSION;
  }
}

// The palette lies between the headers and the pixel data; a count past
// what the depth can index, or past that gap, is cut back.
int32_t place_palette(BmpInfo* b, int32_t size, const HeaderExtras& extras) {
  if (b->pixel_offset < extras.palette_offset) return BMP_BAD_HEADER;
  if (b->pixel_offset > static_cast<uint32_t>(size)) return BMP_TRUNCATED;
  b->palette_offset = static_cast<uint32_t>(extras.palette_offset);
  if (b->bit_count <= 8) {
    const int64_t most = int64_t{1} << b->bit_count;
    int64_t count = extras.colours_used == 0 ? most : extras.colours_used;
    if (count > most) count = most;
    const int64_t room =
        (static_cast<int64_t>(b->pixel_offset) - extras.palette_offset) / b->palette_entry_size;
    if (count > room) count = room;
    b->palette_count = static_cast<int32_t>(count);
  }
  return BMP_OK;
}

}  // namespace

int32_t bmp_read_header(const uint8_t* data, int32_t size, BmpInfo* info) {
  BmpInfo b{};
  HeaderExtras extras{};
  int32_t code = read_headers(data, size, &b, &extras);
  if (code != BMP_OK) return code;
  if (b.width < 0 || b.height < 0) return BMP_BAD_HEADER;
  code = check_layout(&b);
  if (code == BMP_OK) code = place_palette(&b, size, extras);
  if (code != BMP_OK) return code;
  // A buffer that cannot be held is for the image module to refuse, with the
  // size; only then is the pixel data measured.
  const bool too_large =
      static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height) * 4 > UINT32_MAX;
  const bool compressed = b.compression == BMP_RLE8 || b.compression == BMP_RLE4;
  if (!too_large && !compressed && b.pixel_offset + packed_size(&b) > size) return BMP_TRUNCATED;
  *info = b;
  return BMP_OK;
}

TARVEL_RESULT_TEXT_FUNCTION(bmp_result_text, TARVEL_BMP_RESULTS, "unknown bitmap result")

uint64_t bmp_pixel_capacity(const BmpInfo* info, int32_t size) {
  const int64_t bytes = int64_t{size} - info->pixel_offset;
  if (bytes <= 0 || info->bit_count <= 0) return 0;
  if (info->compression == BMP_RLE8 || info->compression == BMP_RLE4) {
    return static_cast<uint64_t>(bytes + 1) / 2 * 255;
  }
  return static_cast<uint64_t>(bytes) * 8 / static_cast<uint64_t>(info->bit_count);
}

int32_t bmp_read_pixels(const BmpInfo* info, const uint8_t* data, int32_t size, uint8_t* pixels) {
  if (info == nullptr || data == nullptr || pixels == nullptr) return BMP_BAD_ARGUMENT;
  if (info->width <= 0 || info->height <= 0 || static_cast<int64_t>(info->pixel_offset) > size) {
    return BMP_BAD_ARGUMENT;
  }
  Palette pal;
  if (info->bit_count <= 8) {
    if (info->palette_count < 0 || info->palette_count > 256) return BMP_BAD_ARGUMENT;
    if (static_cast<int64_t>(info->palette_offset) +
            static_cast<int64_t>(info->palette_count) * info->palette_entry_size >
        static_cast<int64_t>(info->pixel_offset)) {
      return BMP_BAD_ARGUMENT;
    }
    load_palette(info, data, &pal);
  }
  if (info->compression == BMP_RLE8 || info->compression == BMP_RLE4) {
    return decode_rle(info, data, size, pal, pixels);
  }
  if (static_cast<int64_t>(info->pixel_offset) + packed_size(info) > size) return BMP_TRUNCATED;
  if (info->bit_count <= 8) return decode_indexed(info, data, pal, pixels);
  if (info->bit_count == 24) return decode_bgr<3>(info, data, pixels);
  if (info->bit_count == 32 && info->masks[0] == 0x00FF0000 && info->masks[1] == 0x0000FF00 &&
      info->masks[2] == 0x000000FF && info->masks[3] == 0) {
    return decode_bgr<4>(info, data, pixels);
  }
  return decode_masked(info, data, pixels);
}
