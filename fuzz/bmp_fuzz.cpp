// The bitmap branch: bmp_read_header, the image module's size check (with
// the bitmap's capacity), then bmp_read_pixels into a buffer of exactly
// width x height x 4 bytes, twice: once filled with 0x00 and once with 0xFF
// beforehand. A successful read must
// write every byte, so the two results must agree.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/bmp.h"
#include "image/image.h"

TARVEL_FUZZ_SANITIZER_OPTIONS
TARVEL_FUZZ_SILENT_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  const auto n = static_cast<int32_t>(size);
  BmpInfo info{};
  if (bmp_read_header(data, n, &info) != 0) return 0;
  FUZZ_CHECK(info.width >= 0 && info.height >= 0);
  // What the image module would refuse is not read.
  uint64_t bytes = 0;
  if (!image_check_size(uint32_t(info.width), uint32_t(info.height),
                        bmp_pixel_capacity(&info, n), &bytes)) {
    return 0;
  }
  std::vector<uint8_t> zeros(bytes, 0x00);
  std::vector<uint8_t> ones(bytes, 0xFF);
  const int32_t first = bmp_read_pixels(&info, data, n, zeros.data());
  const int32_t second = bmp_read_pixels(&info, data, n, ones.data());
  FUZZ_CHECK(first == second);
  if (first == 0) {
    FUZZ_CHECK(zeros == ones);
    fuzz_touch(zeros.data(), zeros.size());
  }
  return 0;
}
