// The project's own deflate decoder (RFC 1951) with the Adler-32 trailer of
// a zlib stream (RFC 1950), for the reader's fast inflate engine
// (png_inflate.cpp). It decodes a stream as it arrives, piece by piece, into
// a window of its own and hands the output on as the caller makes room, and
// it takes exactly the streams zlib's inflate takes with a 32 KiB window and
// gives the same bytes: each block is held to zlib's rules (the block type,
// a stored block's lengths, a dynamic header's counts, at most 286
// literal/length and 30 distance codes, its code-length code complete, its
// repeats neither without a previous length nor past the count, its
// literal/length and distance codes neither over-subscribed nor incomplete,
// zlib's exceptions being a code of one word of one bit and an empty
// distance code, the end-of-block code present) and in the body every code
// word used, no length code 286 or 287 and no distance code 30 or 31 of the
// fixed code, no distance back past the stream's first byte; the check
// value after the final block must match. It has no message of its own:
// where it refuses, the reader asks zlib for its result, text and place.
// Its memory is its record (about 114 KiB: the window and the tables), no
// allocation of its own.
#pragma once

#include <cstdint>

namespace png_detail {

enum DecodeVerdict : int32_t {
  DECODE_GOING,    // nothing refused yet; the stream has not ended
  DECODE_DONE,     // the stream and its check value ended; later bytes are not looked at
  DECODE_REFUSED,  // the stream breaks one of zlib's rules, or its check value is wrong
};

// A prefix code as the decoder reads it: a first-level table of 2^11
// entries (what the word means, its length and its extra bits; 0 where the
// word is longer or unused), and the canonical counts and sorted symbols
// for longer words.
struct PrefixCode {
  uint32_t table[2048];
  uint16_t count[16];
  uint16_t sorted[288];
  uint8_t single;  // 1: one word of one bit (zlib takes that incomplete code); 2: no words
};

// The window: 32 KiB of history behind the output being made, room to
// decode ahead of the caller, and slack for the copies that write a few
// bytes past a match's end.
constexpr uint32_t kDeflateHistory = 32768;
constexpr uint32_t kDeflateAhead = 65536;
constexpr uint32_t kDeflateSlack = 64;

struct DeflateDecoder {
  uint64_t bits;       // bits not yet used, low bit first
  uint32_t bit_count;  // how many
  uint32_t mode;       // where in the stream (png_deflate_decode.cpp)
  uint32_t pos;        // the window's next byte to make
  uint32_t handed;     // the window's first byte not yet handed on
  uint32_t counted;    // the window's first byte not yet in `adler`
  uint32_t adler;      // of every byte made
  uint32_t stored_left;
  uint16_t nlit, ndist, ncode, have;
  uint8_t final_block;
  DecodeVerdict verdict;
  uint8_t lens[286 + 30];
  uint8_t code_lens[19];
  PrefixCode lit, dist;  // the code-length code is read through `lit`
  uint8_t window[kDeflateHistory + kDeflateAhead + kDeflateSlack];
};

struct DeflateStep {
  uint32_t taken;  // input bytes used
  uint32_t made;   // output bytes written
};

void deflate_decode_begin(DeflateDecoder* d);
// Decodes from the n input bytes at `in` into the room output bytes at
// `out`; what was used and made in *step. Output is made ahead of the
// room given and handed on by later calls (deflate_decode_holds). Once the
// verdict is DONE, bytes after the check value are left untaken, but for
// those the decoder read in earlier calls: the stream is then REFUSED, as
// it is whenever data follows it (zlib tells where). Once REFUSED, nothing
// changes.
[[nodiscard]] DecodeVerdict deflate_decode(DeflateDecoder* d, const uint8_t* in, uint32_t n,
                                            uint8_t* out, uint32_t room, DeflateStep* step);
// Whether output is made and not yet handed on.
[[nodiscard]] inline bool deflate_decode_holds(const DeflateDecoder* d) {
  return d->handed < d->pos;
}

}  // namespace png_detail
