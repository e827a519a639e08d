// The baseline JPEG decoder's public face. The decoder is one instance per
// thread (its record and its allocator are the calling thread's), which
// works on a whole file held in memory and yields 8-bit RGBA pixels with
// alpha 255 (three components) or grey (one component) pixels. Two threads
// decode side by side; one thread decodes one file at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/result.h"

// Every result code beside its text, the one list both are made from, in the
// shape of every layer's results (sys/result.h). No code reaches the console:
// the image module turns each into its line (image/report.cpp).
// JPEG_UNSUPPORTED is a file of a kind the decoder does not take (not
// baseline, more than one scan, a marker it does not know where it stands);
// JPEG_SYNTAX_ERROR a file that is damaged or cut short. A marker that
// belongs to another place (an EOI, an RSTn or DNL before the scan) is not
// told from an unknown one: JPEG_UNSUPPORTED as well, as the marker loop
// cannot say whether the file is damaged or of a kind it does not take.
#define TARVEL_JPEG_RESULTS(X)                                               \
  X(JPEG_OK, 0, "no error")                                                  \
  X(JPEG_NOT_A_JPEG, -1, "not a JPEG file: no start-of-image marker")       \
  X(JPEG_UNSUPPORTED, -2, "a kind of JPEG the decoder does not take")        \
  X(JPEG_OUT_OF_MEMORY, -3, "out of memory")                                 \
  /* The frame cannot be held as RGBA in 32 bits, or is far larger than */   \
  /* the file could describe; refused before any buffer is allocated. */     \
  X(JPEG_TOO_LARGE, -4, "frame too large for its file or for 32-bit RGBA")   \
  X(JPEG_SYNTAX_ERROR, -5, "damaged or truncated JPEG data")

enum JpegResult : int32_t { TARVEL_RESULT_ENUM(TARVEL_JPEG_RESULTS) };
static_assert(TARVEL_RESULTS_SHAPED(TARVEL_JPEG_RESULTS), "0 for success, failures negative");

// The text of a result code ("unknown JPEG result" for any other value).
[[nodiscard]] const char* jpeg_result_text(int32_t code);

// Frames of at most this many bytes of RGBA (4096 x 4096 pixels) are never
// refused for the size of their file; the image module's floor is the same.
constexpr uint64_t kJpegSizeFloor = uint64_t{64} << 20;

// Told during a decode that the first `rows` rows of a colour image are
// final in jpeg_image(): converted to RGBA, never written again. Called on
// the decoding thread after each band that completes rows, the last time
// with the height, before the decode goes on; jpeg_width, jpeg_height and
// jpeg_image may be asked then. A grey image tells nothing.
using JpegRowsFn = void (*)(uint32_t rows, void* user);

// Clears the decoder record; frees nothing.
void jpeg_reset();
// Releases the previous decode, then decodes the whole image at data; with
// `rows`, tells it the rows as they become final. The result is the same
// with or without it.
[[nodiscard]] int32_t jpeg_decode(const uint8_t* data, int32_t size, JpegRowsFn rows = nullptr,
                                  void* user = nullptr);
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

// The allocator of every plane and buffer, the pixels jpeg_take_image hands
// over included. Until set, and after nullptr arguments, the system layer's
// sys_alloc and sys_free. The image module installs its own (which asks the
// fault seam); tests and benchmarks install theirs and put it back.
using JpegAllocFn = void* (*)(size_t);
using JpegFreeFn = void (*)(void*);
void jpeg_set_allocator(JpegAllocFn alloc, JpegFreeFn release);
