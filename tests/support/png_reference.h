// The one independent PNG reader and writer for tests, built on libpng (never
// on our own layer), plus a plain chunk walker. Ancillary chunks are not
// applied (no gamma, no background, no tRNS for grey or RGB): pixels are the
// stored samples. Palette images are expanded by libpng, with tRNS as alpha.
// A raw mode gives the rows as stored instead, for tests of our own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"

struct RefPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;   // as stored in IHDR
  int color_type = 0;  // as stored in IHDR: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int interlace = 0;   // as stored in IHDR
  // width x height x 4 bytes R, G, B, A, top row first: 16-bit samples cut to
  // their high byte, grey and palette expanded to RGB, alpha 255 where the
  // colour type has none.
  std::vector<uint8_t> rgba;
  // ref_png_read_raw only: the rows as libpng unfilters them, packed, no
  // transform (16-bit samples big-endian, palette indices as they are).
  Bytes raw_rows;
};

// Decodes a whole PNG held in memory. False, with libpng's message in *error,
// when libpng refuses it.
bool ref_png_decode(const std::string& bytes, RefPng* out, std::string* error);
// The raw mode: IHDR's fields, and with `rows` the stored rows in raw_rows
// (a file that is not interlaced); rgba stays empty. False, with libpng's
// message, when libpng refuses it.
bool ref_png_read_raw(const Bytes& bytes, bool rows, RefPng* out, std::string* error);

// Encodes width x height pixels with libpng at bit depth 8, not interlaced:
// colour type 0 (1 sample a pixel), 4 (2), 2 (3) or 6 (4), rows top first.
// `filters` is libpng's row filter mask (PNG_FILTER_SUB, PNG_ALL_FILTERS, ...),
// -1 for libpng's own choice. Empty when libpng refuses or the sample count
// does not match.
std::string ref_png_encode(uint32_t width, uint32_t height, int color_type,
                           const std::vector<uint8_t>& samples, int filters = -1);

// RGB samples of a w x h picture that no deflate can squeeze (a xorshift
// sequence that `seed` starts), and that picture as an RGB PNG.
std::vector<uint8_t> noise_rgb(uint32_t w, uint32_t h, uint32_t seed);
std::string noise_png(uint32_t w, uint32_t h, uint32_t seed);

struct PngChunk {
  std::string type;  // four letters
  uint32_t offset;   // of the chunk's length field in the file
  uint32_t length;   // of its data
  uint32_t crc;      // as stored
};

// The chunks after the 8-byte signature, in file order, up to the end of the
// bytes or the first chunk that runs past it (which is not listed).
std::vector<PngChunk> png_chunks(const std::string& bytes);
// CRC-32 of a chunk's type and data, as PNG files store it.
uint32_t png_chunk_crc(const std::string& type_and_data);
// A whole chunk (length, type, data, CRC) ready to be spliced into a file:
// the one chunk builder of the tests. With good_crc false the CRC stored is
// the complement of the right one.
std::string png_make_chunk(const std::string& type, const std::string& data,
                           bool good_crc = true);
Bytes png_make_chunk(const std::string& type, const Bytes& data, bool good_crc = true);

// zlib's own message for a damaged stream (one inflate refuses), as the PNG
// layer passes it on; a stream inflate takes is a test failure.
std::string zlib_message(const Bytes& stream);
std::string zlib_message(const std::string& stream);
// The whole inflated stream; a stream inflate refuses is a test failure and
// gives nothing.
Bytes zlib_inflate(const Bytes& stream);
std::string zlib_inflate(const std::string& stream);
// Rows of row_bytes each from packed pixels, each after its filter byte: 0,
// or first_filter for the top row.
Bytes png_raw_rows(const Bytes& pixels, size_t row_bytes, uint8_t first_filter = 0);
