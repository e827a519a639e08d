// Saving an image as an 8-bit RGBA PNG without ever losing what stood at the
// output path: the stream goes to a new temporary file in the output's own
// folder (created exclusively and privately by the platform layer, which also
// removes it if a signal ends the process), every step (create, write, sync,
// close) is checked, the file gets the output's owner and permissions only
// once complete, and only a complete, closed file is renamed over the output,
// and only while the file read is still the version read. On any failure the
// temporary file is removed (or named, when it cannot be) and the output path
// is left exactly as it was.
#include <cstdio>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "sys/fault.h"
#include "sys/platform.h"

namespace {

// Room for any output path the driver builds plus the temporary name.
constexpr size_t kTempPathCap = 4096;

// After a failed save: the temporary file goes, or is named.
int32_t discard(const char* temp) {
  if (!platform_temp_remove(temp)) image_report_path(IMAGE_LINE_CANT_REMOVE, temp);
  return -1;
}

// Whether the file read is still, at its path, the version read.
bool source_unchanged(const ImageSource& source) {
  PlatformFileStamp now{};
  return platform_stamp_path(source.path, &now) && platform_same_version(now, source.stamp);
}

}  // namespace

int32_t image_save_file(const Image* image, const char* path, const ImageSource* source) {
  image_codecs_init();
  if (image->format != IMAGE_PNG) return -1;

  // Replacing a file: the new one reaches the disk before the rename, so
  // that a power cut leaves the old picture or the new one, never neither.
  PlatformFileStamp existing{};
  const bool replacing = platform_stamp_path(path, &existing);
  // Converted in place: the output is the file read. Told once, here, from
  // one look at the output; were the output looked at again later, a file
  // renamed over it in between would pass for a different output, and be
  // replaced without the check below.
  const bool in_place =
      replacing && source != nullptr && platform_same_file(existing, source->stamp);

  char temp[kTempPathCap];
  FILE* file = platform_temp_create(path, temp, sizeof temp);
  if (file == nullptr) return -1;

  PngState png{};
  if (png_bind_file(&png, file) != 0) {
    std::fclose(file);
    return discard(temp);
  }
  const int written = png_write_image(&png, static_cast<uint32_t>(image->width),
                                      static_cast<uint32_t>(image->height), 8, 6,
                                      image->pixels);
  const int settled = written == PNG_NO_ERROR ? platform_temp_settle(file, path) : -1;
  const int synced = settled == 0 && replacing ? platform_temp_sync(file) : settled;
  // The file is closed whatever the write gave, so that it can be removed.
  const int closed = png_end_file(&png);
  if (written != PNG_NO_ERROR || synced != 0 || closed != 0) return discard(temp);

  // The file read must still be the version read; in place, the rename
  // itself looks again as it happens, so that nothing saved since is lost.
  if (source != nullptr && !source_unchanged(*source)) {
    image_report_path(IMAGE_LINE_CHANGED, source->path);
    return discard(temp);
  }
  const PlatformFileStamp* expected = in_place ? &source->stamp : nullptr;
  if (fault_injected(FAULT_RENAME)) return discard(temp);
  const PlatformReplace replaced = platform_replace_file(temp, path, expected, replacing);
  if (replaced == PLATFORM_REPLACE_CHANGED || replaced == PLATFORM_REPLACE_STRANDED) {
    image_report_path(IMAGE_LINE_CHANGED, source->path);
    if (replaced == PLATFORM_REPLACE_CHANGED) return discard(temp);
    // The newer file could not be put back: it is kept, and named.
    image_report_path(IMAGE_LINE_NEWER_KEPT, temp);
    return -1;
  }
  if (replaced != PLATFORM_REPLACED) return discard(temp);
  return 0;
}
