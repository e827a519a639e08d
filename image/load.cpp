// Reading a whole file into one heap buffer (load_whole_file) and loading an
// image from a path (image_load_file); the file is opened through the platform
// layer, which takes the UTF-8 path to the system's own form and opens plain
// files only (a FIFO, a device or a socket fails at once). Sizes are
// measured in 64 bits; a file that cannot be measured, holds more than
// INT32_MAX bytes, or yields fewer bytes than measured (a file that shrinks
// while read) is a failure, and nothing is ever read into a missing buffer.
// The stamp of the file as opened goes to the caller who asks, so that a save
// can tell whether the file changed meanwhile.
#include <climits>
#include <cstdio>

#include "image/image.h"
#include "sys/platform.h"

namespace {

// The file's size from its end position, or -1 when it cannot be measured.
int64_t measure(FILE* f) {
#ifdef _WIN32
  if (_fseeki64(f, 0, SEEK_END) != 0) return -1;
  const int64_t end = _ftelli64(f);
  if (_fseeki64(f, 0, SEEK_SET) != 0) return -1;
#else
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const int64_t end = ftello(f);
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
#endif
  return end;
}

}  // namespace

uint8_t* load_whole_file(const char* path, int32_t* size, ImageSource* source) {
  FILE* f = platform_open_read(path);
  if (f == nullptr) return nullptr;
  // The version read is the one open now; a save compares against it.
  if (source != nullptr) {
    source->path = path;
    if (!platform_stamp_open(f, &source->stamp)) {
      std::fclose(f);
      return nullptr;
    }
  }
  const int64_t length = measure(f);
  if (length < 0 || length > INT32_MAX) {
    std::fclose(f);
    return nullptr;
  }
  auto* data = static_cast<uint8_t*>(image_alloc(static_cast<size_t>(length)));
  if (data == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  const size_t got = std::fread(data, 1, static_cast<size_t>(length), f);
  const bool failed = got != static_cast<size_t>(length) || std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    image_release(data);
    return nullptr;
  }
  *size = static_cast<int32_t>(length);
  return data;
}

int32_t image_load_file(Image* image, const char* path, ImageSource* source, ImageSave* save) {
  int32_t size = 0;
  uint8_t* data = load_whole_file(path, &size, source);
  if (data == nullptr) return -1;
  const int32_t result = image_decode(image, data, size, save, source);
  image_release(data);
  return result;
}
