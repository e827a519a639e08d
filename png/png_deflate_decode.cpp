// The deflate decoder of png_deflate_decode.h, written from RFC 1951 and
// RFC 1950: a bit buffer of up to 64 bits kept between pieces, and a mode
// saying where in the stream it stands. Every careful step (a block header,
// a stored block's lengths, one code length, one literal, one length with
// its distance, the check value) is taken only when all its bits are at
// hand, so a piece may end anywhere and the next one carries on; the fast
// loop takes the body's symbols while 8 input bytes and a longest match's
// room are at hand. Output is made into the window, which keeps the 32 KiB
// a distance may reach back, and is handed on from there; when the room
// ahead is used up and all of it handed on, the last 32 KiB slide to the
// window's start.
#include "png/png_deflate_decode.h"

#include <cstring>

#include "png/png_adler.h"

namespace png_detail {

namespace {

enum Mode : uint32_t {
  MODE_HEADER,       // a block's first three bits
  MODE_STORED,       // a stored block's LEN and NLEN, from the next byte on
  MODE_STORED_COPY,  // its bytes
  MODE_COUNTS,       // HLIT, HDIST, HCLEN
  MODE_CODE_LENS,    // the code-length code's lengths
  MODE_LENS,         // the literal/length and distance code lengths
  MODE_BODY,         // the symbols of a fixed or dynamic block
  MODE_TRAILER,      // the Adler-32 of the output, from the next byte on
  MODE_END,          // DONE or REFUSED
};

constexpr uint32_t kWindowEnd = kDeflateHistory + kDeflateAhead;  // output is made below
constexpr uint32_t kLongestMatch = 258;
constexpr uint32_t kTableBits = 11;
constexpr uint32_t kTableMask = (1u << kTableBits) - 1;

static_assert(kDeflateAhead >= kDeflateHistory, "a slide keeps 32 KiB and frees room for a match");
static_assert(kDeflateSlack >= 16, "a match's copy writes up to 15 bytes past its end");

// A table entry: the word's length (bits 0-4), the symbol's extra bits
// (5-9), what the symbol is (11-15), and its value (16-31): the literal's
// byte, the code length of the code-length code, or a length's or a
// distance's base. Where the table's bits hold two literals' words whole,
// its entry is both (kPair: the second byte in bits 24-31, the length of
// both words in bits 0-4).
constexpr uint32_t kLiteral = 1u << 15;  // also a code length, for the code-length code
constexpr uint32_t kBase = 1u << 14;     // a length (literal/length code) or a distance
constexpr uint32_t kEndOfBlock = 1u << 13;
// A symbol no stream may use: length 286 or 287, distance 30 or 31.
constexpr uint32_t kNever = 1u << 12;
constexpr uint32_t kPair = 1u << 11;   // with kLiteral: two literals

inline uint32_t word_bits(uint32_t e) { return e & 31; }
inline uint32_t extra_bits(uint32_t e) { return (e >> 5) & 31; }
inline uint32_t value_of(uint32_t e) { return e >> 16; }

constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0,  8, 7,  9, 6,  10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,   10,  11,  13,
                                      15, 17, 19, 23, 27, 31, 35,  43,  51,  59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum Alphabet { CODE_LENGTHS, LITERAL_LENGTH, DISTANCE };

// What symbol `sym` of an alphabet means, for a word of `len` bits.
uint32_t entry_for(Alphabet a, uint32_t sym, uint32_t len) {
  if (a == CODE_LENGTHS) return sym << 16 | kLiteral | len;
  if (a == DISTANCE) {
    if (sym >= 30) return kNever | len;
    return uint32_t{kDistanceBase[sym]} << 16 | kBase | uint32_t{kDistanceExtra[sym]} << 5 | len;
  }
  if (sym < 256) return sym << 16 | kLiteral | len;
  if (sym == 256) return kEndOfBlock | len;
  if (sym > 285) return kNever | len;
  const uint32_t i = sym - 257;
  return uint32_t{kLengthBase[i]} << 16 | kBase | uint32_t{kLengthExtra[i]} << 5 | len;
}

// Joins each literal's entry with the literal whose word the rest of the
// table's bits hold whole. From the top down, so that the entry of the rest
// (a lower index) is read before it is joined itself.
void pair_literals(PrefixCode* code) {
  uint32_t* t = code->table;
  for (uint32_t k = (1u << kTableBits); k-- > 0;) {
    const uint32_t e = t[k];
    if ((e & kLiteral) == 0) continue;
    const uint32_t len = word_bits(e);
    const uint32_t next = t[k >> len];  // the rest, its top bits unknown: zero
    if ((next & kLiteral) == 0 || len + word_bits(next) > kTableBits) continue;
    t[k] = (e & 0x00FF0000u) | (value_of(next) & 0xFF) << 24 | kLiteral | kPair |
           (len + word_bits(next));
  }
}

enum Shape { SHAPE_COMPLETE, SHAPE_SINGLE, SHAPE_EMPTY, SHAPE_BROKEN };

// Makes `code` from n lengths (at most 15 each) and says what kind of code
// they are: complete, one word of one bit, no words, or over-subscribed or
// otherwise incomplete.
Shape build(PrefixCode* code, const uint8_t* lens, uint32_t n, Alphabet a) {
  std::memset(code->count, 0, sizeof code->count);
  for (uint32_t i = 0; i < n; ++i) code->count[lens[i]]++;
  code->count[0] = 0;
  int32_t left = 1;
  uint32_t used = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    left = (left << 1) - int32_t{code->count[len]};
    if (left < 0) return SHAPE_BROKEN;  // over-subscribed
    used += code->count[len];
  }
  Shape shape = SHAPE_COMPLETE;
  if (left != 0) {
    if (used == 0) {
      shape = SHAPE_EMPTY;
    } else if (used == 1 && code->count[1] == 1) {
      shape = SHAPE_SINGLE;
    } else {
      return SHAPE_BROKEN;
    }
  }
  code->single = shape == SHAPE_SINGLE ? 1 : shape == SHAPE_EMPTY ? 2 : 0;
  uint16_t offset[16];
  uint16_t next[16];
  offset[1] = 0;
  next[1] = 0;
  for (uint32_t len = 1; len < 15; ++len) {
    offset[len + 1] = static_cast<uint16_t>(offset[len] + code->count[len]);
    next[len + 1] = static_cast<uint16_t>((next[len] + code->count[len]) << 1);
  }
  std::memset(code->table, 0, sizeof code->table);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = lens[i];
    if (len == 0) continue;
    code->sorted[offset[len]++] = static_cast<uint16_t>(i);
    const uint32_t word = next[len]++;
    if (len > kTableBits) continue;
    // The word's first bit is its top one, and the stream's first bit the
    // buffer's lowest: the table is indexed by the word reversed.
    uint32_t reversed = 0;
    for (uint32_t b = 0; b < len; ++b) reversed |= ((word >> b) & 1) << (len - 1 - b);
    const uint32_t e = entry_for(a, i, len);
    for (uint32_t k = reversed; k < (1u << kTableBits); k += 1u << len) code->table[k] = e;
  }
  if (a == LITERAL_LENGTH) pair_literals(code);
  return shape;
}

constexpr uint32_t kNeedBits = 0xFFFFFFFFu;

// The entry of the next word of `code` in the `avail` bits of `bits`:
// kNeedBits when its word is not all at hand, 0 for a word the code does
// not have.
uint32_t decode(const PrefixCode& code, Alphabet a, uint64_t bits, uint32_t avail) {
  const uint32_t e = code.table[bits & kTableMask];
  if (e != 0) return word_bits(e) > avail ? kNeedBits : e;
  if (code.single == 2) return 0;
  if (code.single == 1) return avail < 1 ? kNeedBits : 0;  // the word "1"
  // Canonical codes (RFC 1951 3.2.2): the words of one length are
  // consecutive, following the last word of the length before, doubled.
  int32_t word = 0, first = 0, index = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    if (len > avail) return kNeedBits;
    word |= static_cast<int32_t>((bits >> (len - 1)) & 1);
    const int32_t count = code.count[len];
    if (word - first < count) return entry_for(a, code.sorted[index + word - first], len);
    index += count;
    first = (first + count) << 1;
    word <<= 1;
  }
  return 0;
}

void make_fixed(DeflateDecoder* d) {
  uint8_t lens[288];
  for (uint32_t i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  (void)build(&d->lit, lens, 288, LITERAL_LENGTH);
  std::memset(lens, 5, 32);
  (void)build(&d->dist, lens, 32, DISTANCE);
}

struct Input {
  const uint8_t* p;
  uint32_t n;
  uint32_t given;  // what the call was given
};

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// Tops the buffer up to at least 57 bits where the input allows. Bits above
// bit_count may hold the bytes that follow; they are taken again, alike.
inline void refill(DeflateDecoder* d, Input* in) {
  if (d->bit_count > 56) return;
  if (in->n >= 8) {
    d->bits |= load_le64(in->p) << d->bit_count;
    const uint32_t take = (63 - d->bit_count) >> 3;
    in->p += take;
    in->n -= take;
    d->bit_count += take * 8;
    return;
  }
  while (d->bit_count <= 56 && in->n > 0) {
    d->bits &= (uint64_t{1} << d->bit_count) - 1;
    d->bits |= uint64_t{*in->p++} << d->bit_count;
    d->bit_count += 8;
    --in->n;
  }
}

inline void drop(DeflateDecoder* d, uint32_t n) {
  d->bits >>= n;
  d->bit_count -= n;
}

inline uint32_t peek(const DeflateDecoder* d, uint32_t from, uint32_t n) {
  return static_cast<uint32_t>((d->bits >> from) & ((uint64_t{1} << n) - 1));
}

inline void copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }

inline void copy8(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 8); }

// For a distance d below 16: the least multiple of d that is 16 or more
// (`period`), and for d below 8, i % d for the first 16 bytes of a match
// (`modulo`).
struct ShortDistances {
  uint8_t period[16];
  uint8_t modulo[8][16];
};
constexpr ShortDistances make_short_distances() {
  ShortDistances t{};
  t.period[0] = 16;
  for (uint32_t d = 1; d < 16; ++d) t.period[d] = static_cast<uint8_t>(d * ((16 + d - 1) / d));
  for (uint32_t d = 1; d < 8; ++d) {
    for (uint32_t i = 0; i < 16; ++i) t.modulo[d][i] = static_cast<uint8_t>(i % d);
  }
  return t;
}
constexpr ShortDistances kShort = make_short_distances();
static_assert(kShort.period[3] == 18 && kShort.period[7] == 21 && kShort.period[15] == 30,
              "a period is a whole number of distances, 16 or more");

// Makes a match of `length` bytes `distance` back at `to`, writing up to 15
// bytes past its end (the window's slack or room not yet made). A distance
// below 16 makes its first 16 bytes from the bytes before `to` (a distance
// below 8 byte by byte from its period), then copies from the nearest whole
// number of periods at least 16 back.
inline void copy_match(uint8_t* to, uint32_t distance, uint32_t length) {
  const uint8_t* from = to - distance;
  uint8_t* const end = to + length;
  if (distance < 16) {
    if (distance >= 8) {
      copy8(to, from);
      copy8(to + 8, from + 8);  // its bytes past `to` are the first copy's
    } else {
      // From the period's bytes before `to` alone, none just written.
      for (uint32_t i = 0; i < 16; ++i) to[i] = from[kShort.modulo[distance][i]];
    }
    if (length <= 16) return;
    to += 16;
    from = to - kShort.period[distance];
  }
  do {
    copy16(to, from);
    to += 16;
    from += 16;
  } while (to < end);
}

DecodeVerdict refuse(DeflateDecoder* d) {
  d->mode = MODE_END;
  d->verdict = DECODE_REFUSED;
  return DECODE_REFUSED;
}

// A block has ended: the check value is next if it was the final one, else
// the next block's header.
void end_block(DeflateDecoder* d) {
  if (d->final_block) {
    drop(d, d->bit_count % 8);
    d->mode = MODE_TRAILER;
    return;
  }
  d->mode = MODE_HEADER;
}

// The output made since the last count, into the check value.
void count_made(DeflateDecoder* d) {
  if (d->pos > d->counted) {
    d->adler = adler32_update(d->adler, d->window + d->counted, d->pos - d->counted);
  }
  d->counted = d->pos;
}

enum Step { STEP_ON, STEP_NEED_INPUT, STEP_FULL, STEP_ENDED };

// One literal, end or length-and-distance of the block's body.
Step body_step(DeflateDecoder* d) {
  const uint32_t e = decode(d->lit, LITERAL_LENGTH, d->bits, d->bit_count);
  if (e == kNeedBits) return STEP_NEED_INPUT;
  if ((e & (kLiteral | kBase | kEndOfBlock)) == 0) return refuse(d), STEP_ENDED;
  const uint32_t used = word_bits(e);
  if (e & kLiteral) {
    drop(d, used);
    d->window[d->pos++] = static_cast<uint8_t>(value_of(e));
    if (e & kPair) d->window[d->pos++] = static_cast<uint8_t>(e >> 24);
    return STEP_ON;
  }
  if (e & kEndOfBlock) {
    drop(d, used);
    end_block(d);
    return STEP_ON;
  }
  const uint32_t at = used + extra_bits(e);
  if (at > d->bit_count) return STEP_NEED_INPUT;
  const uint32_t length = value_of(e) + peek(d, used, extra_bits(e));
  const uint32_t de = decode(d->dist, DISTANCE, d->bits >> at, d->bit_count - at);
  if (de == kNeedBits) return STEP_NEED_INPUT;
  if ((de & kBase) == 0) return refuse(d), STEP_ENDED;
  const uint32_t dused = word_bits(de);
  if (at + dused + extra_bits(de) > d->bit_count) return STEP_NEED_INPUT;
  const uint32_t distance = value_of(de) + peek(d, at + dused, extra_bits(de));
  if (distance > d->pos) return refuse(d), STEP_ENDED;  // too far back
  drop(d, at + dused + extra_bits(de));
  copy_match(d->window + d->pos, distance, length);
  d->pos += length;
  return STEP_ON;
}

// The body's symbols while the input holds 8 bytes more and the window
// room for four literals and a longest match: the buffer in locals and
// topped up at every turn, a literal or a length with its distance taken at
// once, its word and extra bits together. Stops where the careful step must
// look: a word longer than the tables', a block's end, a symbol no stream
// may use or a distance too far back, too little input or room.
void fast_body(DeflateDecoder* d, Input* in) {
  uint64_t bits = d->bits;
  uint32_t count = d->bit_count;
  const uint8_t* p = in->p;
  uint32_t n = in->n;
  uint8_t* const window = d->window;
  uint32_t pos = d->pos;
  const uint32_t* lit = d->lit.table;
  const uint32_t* dist = d->dist.table;
  constexpr uint32_t kLast = kWindowEnd - kLongestMatch - 4;
  while (n >= 8 && pos <= kLast) {
    bits |= load_le64(p) << count;
    const uint32_t take = (63 - count) >> 3;
    p += take;
    n -= take;
    count |= 56;  // 56 or more: a literal and a length with its distance of
                  // the tables' words take 51 at most
    // One or two literals per entry, both bytes written alike (the second
    // is made again where the entry holds one).
    auto take_literals = [&](uint32_t entry) {
      bits >>= word_bits(entry);
      count -= word_bits(entry);
      window[pos] = static_cast<uint8_t>(entry >> 16);
      window[pos + 1] = static_cast<uint8_t>(entry >> 24);
      pos += 1 + ((entry >> 11) & 1);
    };
    uint32_t e = lit[bits & kTableMask];
    if (e & kLiteral) {
      take_literals(e);
      e = lit[bits & kTableMask];
      if (e & kLiteral) {
        take_literals(e);
        continue;
      }
    }
    if ((e & kBase) == 0) break;
    const uint32_t used = word_bits(e);
    const uint32_t t = used + extra_bits(e);
    const uint32_t length =
        value_of(e) + static_cast<uint32_t>((bits >> used) & ((1u << extra_bits(e)) - 1));
    const uint32_t de = dist[(bits >> t) & kTableMask];
    if ((de & kBase) == 0) break;
    const uint32_t dt = t + word_bits(de);
    const uint32_t distance =
        value_of(de) + static_cast<uint32_t>((bits >> dt) & ((1u << extra_bits(de)) - 1));
    if (distance > pos) break;
    const uint32_t skip = dt + extra_bits(de);
    bits >>= skip;
    count -= skip;
    copy_match(window + pos, distance, length);
    pos += length;
  }
  d->bits = bits;
  d->bit_count = count;
  d->pos = pos;
  in->p = p;
  in->n = n;
}

// One step of the stream from where it stands.
Step step(DeflateDecoder* d, Input* in) {
  switch (d->mode) {
    case MODE_HEADER: {
      if (d->bit_count < 3) return STEP_NEED_INPUT;
      d->final_block = static_cast<uint8_t>(peek(d, 0, 1));
      const uint32_t type = peek(d, 1, 2);
      drop(d, 3);
      if (type == 0) {
        drop(d, d->bit_count % 8);
        d->mode = MODE_STORED;
      } else if (type == 1) {
        make_fixed(d);
        d->mode = MODE_BODY;
      } else if (type == 2) {
        d->mode = MODE_COUNTS;
      } else {
        return refuse(d), STEP_ENDED;
      }
      return STEP_ON;
    }
    case MODE_STORED: {
      if (d->bit_count < 32) return STEP_NEED_INPUT;
      const uint32_t len = peek(d, 0, 16);
      if ((len ^ 0xFFFF) != peek(d, 16, 16)) return refuse(d), STEP_ENDED;
      drop(d, 32);
      d->stored_left = len;
      d->mode = MODE_STORED_COPY;
      return STEP_ON;
    }
    case MODE_STORED_COPY: {
      while (d->stored_left > 0 && d->bit_count >= 8) {
        if (d->pos == kWindowEnd) return STEP_FULL;
        d->window[d->pos++] = static_cast<uint8_t>(d->bits);
        drop(d, 8);
        --d->stored_left;
      }
      if (d->stored_left > 0) {
        d->bits = 0;  // the buffer is empty: what it held above is read again
        uint32_t k = d->stored_left < in->n ? d->stored_left : in->n;
        if (k > kWindowEnd - d->pos) k = kWindowEnd - d->pos;
        std::memcpy(d->window + d->pos, in->p, k);
        d->pos += k;
        in->p += k;
        in->n -= k;
        d->stored_left -= k;
        if (d->stored_left > 0) return d->pos == kWindowEnd ? STEP_FULL : STEP_NEED_INPUT;
      }
      end_block(d);
      return STEP_ON;
    }
    case MODE_COUNTS: {
      if (d->bit_count < 14) return STEP_NEED_INPUT;
      d->nlit = static_cast<uint16_t>(peek(d, 0, 5) + 257);
      d->ndist = static_cast<uint16_t>(peek(d, 5, 5) + 1);
      d->ncode = static_cast<uint16_t>(peek(d, 10, 4) + 4);
      drop(d, 14);
      if (d->nlit > 286 || d->ndist > 30) return refuse(d), STEP_ENDED;
      std::memset(d->code_lens, 0, sizeof d->code_lens);
      d->have = 0;
      d->mode = MODE_CODE_LENS;
      return STEP_ON;
    }
    case MODE_CODE_LENS: {
      while (d->have < d->ncode) {
        if (d->bit_count < 3) return STEP_NEED_INPUT;
        d->code_lens[kCodeOrder[d->have++]] = static_cast<uint8_t>(peek(d, 0, 3));
        drop(d, 3);
      }
      if (build(&d->lit, d->code_lens, 19, CODE_LENGTHS) != SHAPE_COMPLETE) {
        return refuse(d), STEP_ENDED;
      }
      d->have = 0;
      d->mode = MODE_LENS;
      return STEP_ON;
    }
    case MODE_LENS: {
      const uint32_t total = uint32_t{d->nlit} + d->ndist;
      while (d->have < total) {
        const uint32_t e = decode(d->lit, CODE_LENGTHS, d->bits, d->bit_count);
        if (e == kNeedBits) return STEP_NEED_INPUT;
        if (e == 0) return refuse(d), STEP_ENDED;  // not met: the code-length code is complete
        const uint32_t used = word_bits(e);
        const uint32_t sym = value_of(e);
        if (sym < 16) {
          d->lens[d->have++] = static_cast<uint8_t>(sym);
          drop(d, used);
          continue;
        }
        uint32_t extra = 2, repeat = 3;
        uint8_t value = 0;
        if (sym == 16) {
          if (d->have == 0) return refuse(d), STEP_ENDED;
          value = d->lens[d->have - 1];
        } else if (sym == 17) {
          extra = 3;
        } else {
          extra = 7;
          repeat = 11;
        }
        if (used + extra > d->bit_count) return STEP_NEED_INPUT;
        repeat += peek(d, used, extra);
        drop(d, used + extra);
        if (d->have + repeat > total) return refuse(d), STEP_ENDED;
        std::memset(d->lens + d->have, value, repeat);
        d->have = static_cast<uint16_t>(d->have + repeat);
      }
      if (d->lens[256] == 0) return refuse(d), STEP_ENDED;
      const Shape lit = build(&d->lit, d->lens, d->nlit, LITERAL_LENGTH);
      const Shape dist = build(&d->dist, d->lens + d->nlit, d->ndist, DISTANCE);
      if (lit == SHAPE_BROKEN || lit == SHAPE_EMPTY || dist == SHAPE_BROKEN) {
        return refuse(d), STEP_ENDED;
      }
      d->mode = MODE_BODY;
      return STEP_ON;
    }
    case MODE_BODY:
      for (;;) {
        fast_body(d, in);
        if (d->pos + kLongestMatch > kWindowEnd) return STEP_FULL;
        const Step s = body_step(d);
        if (s != STEP_ON || d->mode != MODE_BODY) return s;
        if (d->bit_count < 48) refill(d, in);
      }
    case MODE_TRAILER: {
      if (d->bit_count < 32) return STEP_NEED_INPUT;
      const uint32_t b = peek(d, 0, 32);
      const uint32_t stored = (b & 0xFF) << 24 | (b & 0xFF00) << 8 | (b >> 8 & 0xFF00) | b >> 24;
      drop(d, 32);
      count_made(d);
      if (stored != d->adler) return refuse(d), STEP_ENDED;
      // What the buffer holds beyond the check value goes back to the
      // input, when it came from this call's.
      const uint32_t held = d->bit_count / 8;
      if (held > in->given - in->n) return refuse(d), STEP_ENDED;
      in->p -= held;
      in->n += held;
      d->bits = 0;
      d->bit_count = 0;
      d->mode = MODE_END;
      d->verdict = DECODE_DONE;
      return STEP_ENDED;
    }
    default:
      return STEP_ENDED;
  }
}

// Makes output from the input while the window has room, with everything
// made before handed on; whether anything moved.
bool make(DeflateDecoder* d, Input* in) {
  if (d->pos + kLongestMatch > kWindowEnd) {
    count_made(d);
    std::memcpy(d->window, d->window + d->pos - kDeflateHistory, kDeflateHistory);
    d->pos = d->handed = d->counted = kDeflateHistory;
  }
  const uint32_t pos_before = d->pos;
  const uint32_t in_before = in->n;
  const uint32_t mode_before = d->mode;
  for (;;) {
    refill(d, in);
    const Step s = step(d, in);
    if (s == STEP_ON) continue;
    if (s == STEP_NEED_INPUT && in->n > 0 && d->bit_count <= 56) continue;
    break;
  }
  count_made(d);
  return d->pos != pos_before || in->n != in_before || d->mode != mode_before;
}

}  // namespace

void deflate_decode_begin(DeflateDecoder* d) {
  d->bits = 0;
  d->bit_count = 0;
  d->mode = MODE_HEADER;
  d->pos = d->handed = d->counted = 0;
  d->adler = kAdlerStart;
  d->stored_left = 0;
  d->nlit = d->ndist = d->ncode = d->have = 0;
  d->final_block = 0;
  d->verdict = DECODE_GOING;
}

DecodeVerdict deflate_decode(DeflateDecoder* d, const uint8_t* in, uint32_t n, uint8_t* out,
                              uint32_t room, DeflateStep* step) {
  Input input{in, n, n};
  uint32_t made = 0;
  while (d->verdict != DECODE_REFUSED) {
    uint32_t k = d->pos - d->handed;
    if (k > room - made) k = room - made;
    if (k > 0) {
      std::memcpy(out + made, d->window + d->handed, k);
      d->handed += k;
      made += k;
    }
    if (d->verdict != DECODE_GOING || d->handed < d->pos) break;
    if (!make(d, &input)) break;
  }
  step->taken = n - input.n;
  step->made = made;
  return d->verdict;
}

}  // namespace png_detail
