// The fast paths against their plain twins on whole files: each input goes
// through image_decode twice, once as the product runs it and once with the
// JPEG decoder and the PNG layer on their plain twins alone (the byte-by-byte
// refill, the 16-bit Huffman tables, the plain inverse DCT, upsampling and
// colour loops, the byte-wise unfiltering, zlib's inflate for the fast one). Both
// must give the same result and, on success, the same size and the same
// bytes. The Adler-32 twins are held to each other and to zlib's adler32 on
// the input's bytes too, from a start value and in two pieces the input's
// first bytes choose.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image.h"
#include "jpeg/decoder.h"
#include "png/png_adler.h"
#include "png/png_inflate.h"
#include "png/png_internal.h"

TARVEL_FUZZ_SANITIZER_OPTIONS
TARVEL_FUZZ_SILENT_INITIALIZE

namespace {

struct Outcome {
  int32_t result;
  int32_t width;
  int32_t height;
  std::vector<uint8_t> pixels;
};

Outcome decode_once(const uint8_t* data, int32_t size, bool plain) {
  jpeg_detail::set_plain_twins(plain);
  png_detail::set_plain_twins(plain);
  const png_detail::InflateEngine engine = png_detail::inflate_engine();
  if (plain) png_detail::set_inflate_engine(png_detail::InflateEngine::zlib);
  Image image{};
  Outcome out{image_decode(&image, data, size), 0, 0, {}};
  jpeg_detail::set_plain_twins(false);
  png_detail::set_plain_twins(false);
  png_detail::set_inflate_engine(engine);
  if (out.result == 0) {
    out.width = image.width;
    out.height = image.height;
    const uint64_t n = uint64_t(uint32_t(image.width)) * uint32_t(image.height) * 4;
    out.pixels.assign(image.pixels, image.pixels + n);
    image_free(&image);
  }
  return out;
}

// The start value is the input's first four bytes (any 32-bit value, halves
// reduced or not), the split point its fifth byte's share of the length.
void check_adler(const uint8_t* data, size_t size) {
  uint32_t start = 1;
  if (size >= 4) std::memcpy(&start, data, 4);
  const size_t split = size >= 5 ? size * data[4] / 255 : size / 2;
  const uint32_t zlib_first = static_cast<uint32_t>(adler32(start, data, static_cast<uInt>(split)));
  const uint32_t fast_first = png_detail::adler32_update(start, data, split);
  FUZZ_CHECK(fast_first == zlib_first);
  FUZZ_CHECK(png_detail::adler32_update_plain(start, data, split) == zlib_first);
  const uint32_t zlib_all =
      static_cast<uint32_t>(adler32(zlib_first, data + split, static_cast<uInt>(size - split)));
  FUZZ_CHECK(png_detail::adler32_update(fast_first, data + split, size - split) == zlib_all);
  FUZZ_CHECK(png_detail::adler32_update_plain(zlib_first, data + split, size - split) == zlib_all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  check_adler(data, size);
  const Outcome fast = decode_once(data, static_cast<int32_t>(size), false);
  const Outcome plain = decode_once(data, static_cast<int32_t>(size), true);
  FUZZ_CHECK(fast.result == plain.result);
  FUZZ_CHECK(fast.width == plain.width && fast.height == plain.height);
  FUZZ_CHECK(fast.pixels == plain.pixels);
  return 0;
}
