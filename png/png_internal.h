// Pieces shared by the reader and the writer of our PNG layer: the working
// memory functions installed by png_init (zlib's own state goes through them
// too), big-endian helpers and the chunk type names; the segmented writer's
// scheduling rule and its bound on the IDAT, which the bench's replay and the
// tests use as the writer does.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "png/png.h"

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

// The most bytes handed to zlib in one call (its lengths are a uInt).
constexpr uint64_t kZlibPiece = uint64_t{1} << 30;

// Calls fn(p, piece, last) for [p, p + n) in pieces of at most kZlibPiece
// bytes, in order, once with an empty piece when n is 0; `last` is true for
// the final one. Stops at the first fn that returns false: false then.
template <typename Fn>
bool for_each_zlib_piece(const uint8_t* p, uint64_t n, Fn fn) {
  do {
    const uInt piece = n > kZlibPiece ? static_cast<uInt>(kZlibPiece) : static_cast<uInt>(n);
    n -= piece;
    if (!fn(p, piece, n == 0)) return false;
    p += piece;
  } while (n > 0);
  return true;
}

// CRC-32 over any length.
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
// Undoes Paeth (filter 4) on two rows at once, `upper` and the row below it,
// `lower`, in place; `prev` is the row above `upper`, already unfiltered
// (never null). The same bytes as unfilter_row on `upper`, then on `lower`
// with `upper` above: the whole-pixel path walks both rows side by side, so
// that the two rows' chains from pixel to pixel overlap in the machine.
void unfilter_paeth_pair(uint8_t* upper, uint8_t* lower, const uint8_t* prev, uint64_t n,
                         uint32_t bpp);
// Its plain twin: unfilter_row_plain on `upper`, then on `lower`.
void unfilter_paeth_pair_plain(uint8_t* upper, uint8_t* lower, const uint8_t* prev, uint64_t n,
                               uint32_t bpp);

// Whole reads on the plain twin alone (every row through
// unfilter_row_plain), for the differential fuzzer and the golden test's
// evidence. Off until set (process-wide); the product never sets it.
void set_plain_twins(bool on);

// How png_get_rgba_rows_staged reads: as png_get_rgba_rows (one_thread);
// through the ring with the second stage on a task of the pool once the
// caller starts it (two_threads), or on the calling thread (ring_one_thread,
// where png_read_stage_start refuses, also what two_threads does until the
// stage starts or when its start is refused); or the first stage alone, rows
// inflated and checked but never finished (first_only: the bench's timing of
// the reader's own chain; the pixels stay as they were, nothing is told).
enum class ReadStages { one_thread, ring_one_thread, two_threads, first_only };
[[nodiscard]] int read_rgba_rows(PngState* png, uint8_t* out, const PngRowsSink* sink,
                                 ReadStages stages);

// The segmented writer's schedule. Agents compress segments: the saving
// thread and one task on the run's pool per further agent. Segment k's
// output goes to slot k % slots of a ring; the saving thread writes the
// segments in order, each as soon as it is compressed, freeing its slot. Any
// agent takes the lowest segment not yet taken whenever it is takeable (its
// slot is free); the saving thread does so only while the segment it must
// write next is not ready.
constexpr uint32_t kSlotsPerAgent = 2;

[[nodiscard]] constexpr uint32_t pipeline_agents(uint32_t workers, uint64_t segments,
                                                 uint32_t most) {
  uint64_t n = workers < 1 ? 1 : workers;
  if (n > most) n = most;
  if (n > segments) n = segments;
  return static_cast<uint32_t>(n);
}

[[nodiscard]] constexpr uint32_t pipeline_slots(uint32_t agents, uint64_t segments) {
  const uint64_t n = uint64_t{agents} * kSlotsPerAgent;
  return static_cast<uint32_t>(n < segments ? n : segments);
}

[[nodiscard]] constexpr bool segment_takeable(uint64_t next, uint64_t written, uint32_t slots,
                                              uint64_t segments) {
  return next < segments && next < written + slots;
}

// How many segments have all their row data in the first `rows` rows final
// (rows of `stride` bytes, filter byte included): a segment is taken only
// once its last byte's row is final. The last segment waits for every row.
[[nodiscard]] constexpr uint64_t segments_final(uint64_t rows, uint64_t height, uint64_t stride,
                                                uint64_t segment, uint64_t segments) {
  if (rows >= height) return segments;
  const uint64_t n = rows * stride / segment;
  return n < segments ? n : segments - 1;
}

// The most bytes the IDAT's zlib stream can take for `row_data` bytes of row
// data, cut into segments of `segment` bytes when there is more than one
// (each a raw deflate stream of at most segment_room bytes). The one stream:
// deflate's worst case for our settings (zlib's conservative bound for a
// memLevel other than 8, in the form of zlib 1.2.11; later versions' bound is
// tighter), header and check included. All in 64 bits.
[[nodiscard]] constexpr uint64_t idat_bound(uint64_t row_data, uint64_t segment,
                                            uint64_t segment_room) {
  if (row_data <= segment) {
    return row_data + ((row_data + 7) >> 3) + ((row_data + 63) >> 6) + 5 + 6;
  }
  return 2 + (row_data + segment - 1) / segment * segment_room + 4;
}

}  // namespace png_detail
