// The bitmap branch of image_decode, in two steps so that the image module can
// check the size and allocate the pixel buffer between them.
#pragma once

#include <cstdint>

#include "sys/result.h"

// Every result code of the bitmap reader beside its text, the one list both
// are made from, in the shape of every layer's results (sys/result.h). The
// UNSUPPORTED codes are files of a kind the reader does
// not take; the others are damaged or cut short. The image module prints
// none of these texts (a refused bitmap has the tool's own line only).
#define TARVEL_BMP_RESULTS(X)                                                             \
  X(BMP_OK, 0, "no error")                                                                \
  X(BMP_NOT_A_BITMAP, -1, "not a bitmap: no BM signature")                                \
  X(BMP_UNSUPPORTED_HEADER, -2, "unsupported info header size")                           \
  X(BMP_UNSUPPORTED_COMPRESSION, -3, "unsupported compression method")                    \
  X(BMP_UNSUPPORTED_DEPTH, -4, "unsupported bits per pixel for the compression method")   \
  X(BMP_UNSUPPORTED_MASKS, -5, "unsupported channel mask: not one run of bits")           \
  X(BMP_BAD_HEADER, -6, "damaged header: a size, an offset or the row order out of range") \
  X(BMP_TRUNCATED, -7, "file cut short: headers or pixel data missing")                   \
  X(BMP_BAD_PIXELS, -8, "damaged pixel data: an index past the palette or a run outside") \
  X(BMP_BAD_ARGUMENT, -9, "no data, or a header record bmp_read_header did not make")

enum BmpResult : int32_t { TARVEL_RESULT_ENUM(TARVEL_BMP_RESULTS) };
static_assert(TARVEL_RESULTS_SHAPED(TARVEL_BMP_RESULTS), "0 for success, failures negative");

// The text of a result code ("unknown bitmap result" for any other value).
[[nodiscard]] const char* bmp_result_text(int32_t code);

// What bmp_read_header learns of a "BM" file. width and height are the image's
// size (height positive, whatever the row order); the other fields belong to
// the branch.
struct BmpInfo {
  int32_t width;
  int32_t height;
  // Filled and used by bmp.cpp only.
  int32_t bit_count;
  int32_t compression;
  int32_t top_down;
  uint32_t pixel_offset;
  uint32_t header_size;
  uint32_t palette_offset;
  int32_t palette_entry_size;
  int32_t palette_count;
  uint32_t masks[4];  // red, green, blue, alpha
};

// BMP_OK with width and height, or the code of why the file is refused. No
// message. A side of 0 is taken, for the image module's size check to refuse.
[[nodiscard]] int32_t bmp_read_header(const uint8_t* data, int32_t size, BmpInfo* info);
// The most pixels the file's pixel data can describe: an RLE run of two bytes
// gives at most 255 pixels (the escapes that skip pixels are tolerated, but a
// file that is nearly all skips is not believed beyond that), uncompressed
// data as many as its bits hold.
[[nodiscard]] uint64_t bmp_pixel_capacity(const BmpInfo* info, int32_t size);
// Fills width x height x 4 bytes (R, G, B, A, top row first): BMP_OK or the
// code of the failure; never reads past data + size nor writes past the
// buffer.
[[nodiscard]] int32_t bmp_read_pixels(const BmpInfo* info, const uint8_t* data, int32_t size,
                                      uint8_t* pixels);
