// The zlib stream's check value, Adler-32 (RFC 1950), for the reader's own
// inflate: it is updated over every byte the inflate writes and held to the
// value behind the deflate data. Two twins stand here: adler32_update, whose
// fast path sums 32 bytes a step in SSE2 vectors, and adler32_update_plain,
// the byte loop of RFC 1950, which the fast path must match for every input
// and which is the product path where the fast paths are compiled out. Both
// give zlib's adler32(adler, p, n) for every start value and length, start
// values whose halves are not reduced below 65521 (which no stream makes)
// and a null p (which asks for the start value 1) included. No state, no
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace png_detail {

// The check value of a new stream, before its first byte.
constexpr uint32_t kAdlerStart = 1;

// adler updated over the n bytes at p; zlib's adler32(adler, p, n).
[[nodiscard]] uint32_t adler32_update(uint32_t adler, const uint8_t* p, size_t n);
[[nodiscard]] uint32_t adler32_update_plain(uint32_t adler, const uint8_t* p, size_t n);

}  // namespace png_detail
