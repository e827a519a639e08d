// The baseline JPEG decoder's public face. The decoder is a single process-wide
// instance that works on a whole file held in memory and yields 8-bit RGBA
// pixels with alpha 255 (three components) or grey (one component) pixels.
// It is not re-entrant.
#pragma once

#include <cstdint>

enum JpegResult : int32_t {
  JPEG_OK = 0,
  JPEG_NOT_A_JPEG = 1,
  JPEG_UNSUPPORTED = 2,
  JPEG_OUT_OF_MEMORY = 3,
  // The frame cannot be held as RGBA in 32 bits, or is far larger than the
  // file could describe; refused before any buffer is allocated.
  JPEG_TOO_LARGE = 4,
  JPEG_SYNTAX_ERROR = 5,
  JPEG_FINISHED = 6,  // internal: the scan decoded its last MCU; never returned
};

// Frames of at most this many bytes of RGBA (4096 x 4096 pixels) are never
// refused for the size of their file; the image module's floor is the same.
constexpr uint64_t kJpegSizeFloor = uint64_t{64} << 20;

// Clears the decoder record; frees nothing.
void jpeg_reset();
// Releases the previous decode, then decodes the whole image at data.
[[nodiscard]] int32_t jpeg_decode(const uint8_t* data, int32_t size);
int32_t jpeg_width();
int32_t jpeg_height();
int32_t jpeg_is_color();
// Valid after JPEG_OK until jpeg_release or the next jpeg_decode: width x
// height x 4 bytes R, G, B, 255 for a colour image, width x height grey
// bytes otherwise, rows from the top without gaps.
uint8_t* jpeg_image();
int32_t jpeg_image_size();
// Hands the pixels of a colour image to the caller, who frees them with the
// release function of the decoder's allocator; the decoder forgets them.
// Null for a grey image (whose plane stays the decoder's) and after a failure.
[[nodiscard]] uint8_t* jpeg_take_image();
// Frees the planes and the RGBA buffer, then jpeg_reset.
void jpeg_release();
