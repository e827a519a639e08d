// Pieces shared by the reader and the writer of our PNG layer: the working
// memory functions installed by png_init (zlib's own state goes through them
// too), big-endian helpers and the chunk type names.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace png_detail {

constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
constexpr uint8_t kIend[4] = {'I', 'E', 'N', 'D'};

// Working memory through the installed allocator; null when the size does not
// fit a size_t, is 0, or the allocator refuses.
[[nodiscard]] void* alloc(uint64_t size);
void release(void* p);

// zlib's allocation hooks over alloc/release.
void* zlib_alloc(void* opaque, uInt items, uInt size);
void zlib_free(void* opaque, void* p);

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// CRC-32 over any length (zlib takes at most a uInt per call).
[[nodiscard]] uint32_t crc_update(uint32_t crc, const uint8_t* p, uint64_t n);

// Undoes filter type `filter` (0..4) on one row of n bytes in place; `prev`
// is the row above, already unfiltered, or null for the top row (whose row
// above counts as zero, so Up changes nothing and Paeth is Sub there).
// unfilter_row takes whole-pixel vector paths for 3 and 4 bytes per pixel
// where the machine has them; unfilter_row_plain is the byte loop they must
// match exactly.
void unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t n, uint32_t bpp);
void unfilter_row_plain(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t n,
                        uint32_t bpp);

// Whole reads on the plain twin alone (every row through
// unfilter_row_plain), for the differential fuzzer and the golden test's
// evidence. Off until set (process-wide); the product never sets it.
void set_plain_twins(bool on);
[[nodiscard]] bool plain_twins();

}  // namespace png_detail
