// Reading a whole file into one heap buffer (load_whole_file) and loading an
// image from a path (image_load_file); the file is opened through the platform
// layer, which takes the UTF-8 path to the system's own form and opens plain
// files only (a FIFO, a device or a socket fails at once). Sizes are
// measured in 64 bits; a file that cannot be measured, holds more than
// INT32_MAX bytes, or yields fewer bytes than measured (a file that shrinks
// while read) is a failure, and nothing is ever read into a missing buffer.
// The stamp of the file as opened goes to the caller who asks, so that a save
// can tell whether the file changed meanwhile; where the file system's clock
// is coarse, also a digest of the bytes read, which image_source_holds_read
// compares with the file read again.
#include <climits>
#include <cstdio>

#include "image/image.h"
#include "sys/platform.h"

namespace {

// A modification time of whole milliseconds is taken for a coarse clock's
// (a fine one gives it once in a million files).
bool coarse_clock(const PlatformFileStamp& stamp) { return stamp.modified_ns % 1000000 == 0; }

// The digest of bytes read: 64-bit words (little-endian) and then the last
// bytes one by one, each mixed in by an invertible step, so that any one
// changed word changes the result. `bytes` in chunks of a multiple of 8
// gives the same as at once.
struct Digest {
  uint64_t h = 0xcbf29ce484222325u;
  uint64_t length = 0;
};
constexpr uint64_t kDigestPrime = 0x100000001b3u;

void digest_words(Digest* d, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | p[i + size_t(k)];
    d->h = (d->h ^ w) * kDigestPrime;
    d->h ^= d->h >> 29;
  }
  for (; i < n; ++i) d->h = (d->h ^ p[i]) * kDigestPrime;
  d->length += n;
}

uint64_t digest_end(const Digest& d) { return (d.h ^ d.length) * kDigestPrime; }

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
  if (source != nullptr) {
    source->coarse = coarse_clock(source->stamp);
    if (source->coarse) {
      Digest d;
      digest_words(&d, data, static_cast<size_t>(length));
      source->digest = digest_end(d);
    }
  }
  *size = static_cast<int32_t>(length);
  return data;
}

bool image_source_holds_read(const ImageSource& source) {
  PlatformFileStamp now{};
  if (!platform_stamp_path(source.path, &now) || !platform_same_version(now, source.stamp)) {
    return false;
  }
  if (!source.coarse) return true;
  FILE* f = platform_open_read(source.path);
  if (f == nullptr) return false;
  // Read again through a buffer of its own (a multiple of 8 bytes, so the
  // digest comes out as for the whole file at once).
  uint8_t buffer[64 * 1024];
  Digest d;
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) digest_words(&d, buffer, got);
  const bool read_all = std::ferror(f) == 0;
  std::fclose(f);
  return read_all && d.length == now.size && digest_end(d) == source.digest;
}

int32_t image_load_file(Image* image, const char* path, ImageSource* source, ImageSave* save) {
  int32_t size = 0;
  uint8_t* data = load_whole_file(path, &size, source);
  if (data == nullptr) return -1;
  const int32_t result = image_decode(image, data, size, save, source);
  image_release(data);
  return result;
}
