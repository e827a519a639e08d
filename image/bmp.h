// The bitmap branch of image_decode, in two steps so that the image module can
// check the size and allocate the pixel buffer between them.
#pragma once

#include <cstdint>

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

// 0 with width and height, or -1 for a file the branch cannot take. No message.
// A side of 0 is taken, for the image module's size check to refuse.
[[nodiscard]] int32_t bmp_read_header(const uint8_t* data, int32_t size, BmpInfo* info);
// The most pixels the file's pixel data can describe: an RLE run of two bytes
// gives at most 255 pixels (the escapes that skip pixels are tolerated, but a
// file that is nearly all skips is not believed beyond that), uncompressed
// data as many as its bits hold.
[[nodiscard]] uint64_t bmp_pixel_capacity(const BmpInfo* info, int32_t size);
// Fills width x height x 4 bytes (R, G, B, A, top row first). 0 or -1; never
// reads past data + size nor writes past the buffer.
[[nodiscard]] int32_t bmp_read_pixels(const BmpInfo* info, const uint8_t* data, int32_t size,
                                      uint8_t* pixels);
