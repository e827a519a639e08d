// The whole in-memory load: image_decode on the fuzzer's bytes, whichever
// branch their first bytes pick, then a read of every pixel byte of a
// successful decode. A failure must leave the record as it was.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "image/image.h"

TARVEL_FUZZ_SANITIZER_OPTIONS
TARVEL_FUZZ_SILENT_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  uint8_t marker = 0;
  Image image{-7, -7, -7, &marker, false};
  const int32_t result = image_decode(&image, data, static_cast<int32_t>(size));
  if (result != 0) {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(image.format == -7 && image.width == -7 && image.height == -7 &&
               image.pixels == &marker);
    return 0;
  }
  FUZZ_CHECK(image.format == IMAGE_PNG || image.format == IMAGE_JPEG ||
             image.format == IMAGE_BMP);
  FUZZ_CHECK(image.width >= 0 && image.height >= 0 && image.pixels != nullptr);
  const uint64_t bytes = uint64_t(uint32_t(image.width)) * uint32_t(image.height) * 4;
  fuzz_touch(image.pixels, bytes);
  image_free(&image);
  return 0;
}
