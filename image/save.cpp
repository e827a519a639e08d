// Saving an image as an 8-bit RGBA PNG without ever losing what stood at the
// output path: the stream goes to a new temporary file in the output's own
// folder (created exclusively and privately by the platform layer, which also
// removes it if a signal ends the process), every step (create, write, close)
// is checked, the file gets the output's permissions only once complete, and
// only a complete, closed file is renamed over the output. On any failure the
// temporary file is removed and the output path is left exactly as it was.
#include <cstdio>

#include "image/image.h"
#include "png/png.h"
#include "sys/fault.h"
#include "sys/platform.h"

namespace {

// Room for any output path the driver builds plus the temporary name.
constexpr size_t kTempPathCap = 4096;

}  // namespace

int32_t image_save_file(const Image* image, const char* path) {
  image_codecs_init();
  if (image->format != IMAGE_PNG) return -1;

  char temp[kTempPathCap];
  FILE* file = platform_temp_create(path, temp, sizeof temp);
  if (file == nullptr) return -1;

  PngState png{};
  if (png_bind_file(&png, file) != 0) {
    std::fclose(file);
    platform_temp_remove(temp);
    return -1;
  }
  const int written = png_write_image(&png, static_cast<uint32_t>(image->width),
                                      static_cast<uint32_t>(image->height), 8, 6,
                                      image->pixels);
  const int settled = written == PNG_NO_ERROR ? platform_temp_settle(file, path) : -1;
  // The file is closed whatever the write gave, so that it can be removed.
  const int closed = png_end_file(&png);
  if (written != PNG_NO_ERROR || settled != 0 || closed != 0 || fault_injected(FAULT_RENAME) ||
      platform_replace_file(temp, path) != 0) {
    platform_temp_remove(temp);
    return -1;
  }
  return 0;
}
