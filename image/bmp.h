// The bitmap branch of image_decode.
#pragma once

#include <cstdint>

// Decodes a "BM" file of `size` bytes. On success returns 0 and hands over a
// malloc'ed buffer of width x height x 4 bytes (R, G, B, A, top row first).
// Returns -1 for anything it cannot take; writes no message.
[[nodiscard]] int32_t bmp_decode(const uint8_t* data, int32_t size, int32_t* width,
                                 int32_t* height, uint8_t** pixels);
