// The deflate stream's walker (RFC 1951): it reads a stream as it arrives,
// piece by piece, decoding every symbol without producing output, only to
// find each block's end and to hold each block to zlib's rules: the block
// type, a stored block's lengths, a dynamic header's counts (at most 286
// literal/length and 30 distance codes), its code-length code (complete),
// its repeats (none without a previous length, none past the count), its
// literal/length and distance codes (neither over-subscribed nor incomplete,
// zlib's one exception being a code of one word of one bit, and a distance
// code may be empty), the end-of-block code present, and in the body every
// code word used, no length code 286 or 287 and no distance code 30 or 31
// of the fixed code, and no distance back past the stream's first byte.
// It tells whether the final block has ended (the stream then is one zlib
// takes, but for its check value, which is not its to read) or met what zlib
// refuses. It is the fast inflate engine's guard (png_inflate.cpp): ISA-L
// takes incomplete codes zlib refuses and shows no block's header. Its
// memory is its record (about 3 KiB), no allocation.
#pragma once

#include <cstdint>

namespace png_detail {

enum DeflateVerdict : int32_t {
  DEFLATE_GOING,    // nothing refused yet; the final block has not ended
  DEFLATE_DONE,     // the final block ended; later bytes are not looked at
  DEFLATE_REFUSED,  // the stream breaks one of zlib's rules
};

// A prefix code as the walker decodes it: a first-level table of 2^11
// entries (symbol << 5 | the bits of its word and of its extra bits; 0 where
// the word is longer or unused), and the canonical counts and sorted symbols
// for longer words.
struct DeflateCode {
  uint16_t table[2048];
  uint16_t count[16];
  uint16_t sorted[288];
  uint8_t single;  // one word of one bit (zlib takes that incomplete code)
};

struct DeflateCheck {
  uint64_t bits;       // bits not yet used, low bit first
  uint32_t bit_count;  // how many
  uint32_t mode;       // where in the stream (png_deflate_check.cpp)
  uint64_t produced;   // output bytes so far, counted up to the window's size
  uint32_t stored_left;
  uint16_t nlit, ndist, ncode, have;
  uint8_t final_block;
  DeflateVerdict verdict;
  uint8_t lens[286 + 30];
  uint8_t code_lens[19];
  DeflateCode lit, dist;  // the code-length code is decoded through `lit`
};

void deflate_check_begin(DeflateCheck* c);
// Walks the next n bytes of the deflate data; the verdict so far. Once DONE
// or REFUSED, further bytes change nothing.
[[nodiscard]] DeflateVerdict deflate_check_feed(DeflateCheck* c, const uint8_t* p, uint32_t n);

}  // namespace png_detail
