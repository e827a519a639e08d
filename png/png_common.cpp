// The PNG layer's shared part: the allocation functions installed by
// png_init (the calling thread's), the table of result texts, and the CRC and zlib hooks that the
// reader and the writer share.
#include <cstdlib>
#include <limits>

#include "png/png.h"
#include "png/png_internal.h"

namespace {

// Until png_init installs others, plain heap allocation. Each thread's own:
// a conversion installs its allocator on the thread it runs on (workers and
// the read's second stage allocate nothing).
thread_local PngAllocFn g_alloc = std::malloc;
thread_local PngFreeFn g_release = std::free;

}  // namespace

int png_init(PngAllocFn alloc, PngFreeFn release) {
  if (alloc == nullptr || release == nullptr) return PNG_WRONG_ARGUMENTS;
  g_alloc = alloc;
  g_release = release;
  return PNG_NO_ERROR;
}

// "Unknown error." byte for byte as it is.
TARVEL_RESULT_TEXT_FUNCTION(png_error_text, TARVEL_PNG_TEXTS, "Unknown error.")

uint64_t png_pixel_capacity(const PngState* png, uint64_t data_bytes) {
  constexpr uint64_t kMostBytesPerByte = 1032;
  const uint64_t bpp = png->bytes_per_pixel != 0 ? png->bytes_per_pixel : 1;
  // Files are below 2 GiB, so the product stays far inside 64 bits.
  const uint64_t most = data_bytes * kMostBytesPerByte;
  return most <= png->height ? 0 : (most - png->height) / bpp;
}

namespace png_detail {

void* alloc(uint64_t size) {
  if (size == 0 || size > std::numeric_limits<size_t>::max()) return nullptr;
  return g_alloc(static_cast<size_t>(size));
}

void release(void* p) {
  if (p != nullptr) g_release(p);
}

void* zlib_alloc(void*, uInt items, uInt size) {
  void* p = alloc(uint64_t{items} * size);
  return p != nullptr ? p : Z_NULL;
}

void zlib_free(void*, void* p) { release(p); }

uint32_t crc_update(uint32_t crc, const uint8_t* p, uint64_t n) {
  uLong c = crc;
  (void)for_each_zlib_piece(p, n, [&c](const uint8_t* q, uInt piece, bool) {
    c = crc32(c, q, piece);
    return true;
  });
  return static_cast<uint32_t>(c);
}

}  // namespace png_detail
