// The JPEG decoder alone: jpeg_decode on the fuzzer's bytes, then, when it
// succeeds, a look at every output byte. The input is decoded twice, once
// with every new buffer filled with 0x00 and once with 0xFF; a byte of the
// output that no stage wrote shows up as a difference between the two. The
// second decode has a listener, which keeps each row as it was when told
// final: the rows are told in order, a colour image's to the last, a grey
// image's never, and every row told is the row the decode ends with (and the
// same as the first decode's, which had no listener).
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"

TARVEL_FUZZ_SANITIZER_OPTIONS

namespace {

struct Outcome {
  int32_t result;
  std::vector<uint8_t> pixels;
};

// Each row as it was when told final, and how many were told.
struct Told {
  int64_t rows = 0;
  std::vector<uint8_t> pixels;
};

void keep_told(uint32_t rows, void* user) {
  auto* told = static_cast<Told*>(user);
  FUZZ_CHECK(jpeg_is_color());
  FUZZ_CHECK(int64_t{rows} > told->rows && int64_t{rows} <= jpeg_height());
  const int64_t row_bytes = int64_t{jpeg_width()} * 4;
  const uint8_t* image = jpeg_image();
  told->pixels.insert(told->pixels.end(), image + told->rows * row_bytes, image + rows * row_bytes);
  told->rows = rows;
}

Outcome decode_once(const uint8_t* data, int32_t size, uint8_t fill, Told* told) {
  fuzz_fill_byte = fill;
  Outcome out{jpeg_decode(data, size, told != nullptr ? keep_told : nullptr, told), {}};
  if (out.result == JPEG_OK) {
    const int64_t w = jpeg_width();
    const int64_t h = jpeg_height();
    const int64_t channels = jpeg_is_color() ? 4 : 1;
    FUZZ_CHECK(w > 0 && h > 0);
    FUZZ_CHECK(jpeg_image_size() == w * h * channels);
    const uint8_t* image = jpeg_image();
    FUZZ_CHECK(image != nullptr);
    fuzz_touch(image, static_cast<uint64_t>(w * h * channels));
    out.pixels.assign(image, image + w * h * channels);
    if (told != nullptr) {
      FUZZ_CHECK(told->rows == (channels == 4 ? h : 0));
      FUZZ_CHECK(channels == 1 || told->pixels == out.pixels);
    }
  } else {
    FUZZ_CHECK(out.result == JPEG_NOT_A_JPEG || out.result == JPEG_UNSUPPORTED ||
               out.result == JPEG_OUT_OF_MEMORY || out.result == JPEG_TOO_LARGE ||
               out.result == JPEG_SYNTAX_ERROR);
  }
  jpeg_release();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_stdout();
  jpeg_set_allocator(fuzz_filled_alloc, fuzz_free);
  jpeg_reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  const Outcome zeros = decode_once(data, static_cast<int32_t>(size), 0x00, nullptr);
  Told told;
  const Outcome ones = decode_once(data, static_cast<int32_t>(size), 0xFF, &told);
  FUZZ_CHECK(zeros.result == ones.result);
  FUZZ_CHECK(zeros.pixels == ones.pixels);
  return 0;
}
