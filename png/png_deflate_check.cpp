// The deflate walker of png_deflate_check.h, written from RFC 1951: a bit
// buffer of up to 64 bits kept between pieces, and a mode saying where in
// the stream it stands. Every step (a block header, a stored block's
// lengths, one code length, one literal, one length with its distance) is
// taken only when all its bits are at hand, so a piece may end anywhere and
// the next one carries on. Output is not made, only counted while it is
// shorter than the 32 KiB window, which is all a distance check needs.
#include "png/png_deflate_check.h"

#include <cstring>

namespace png_detail {

namespace {

enum Mode : uint32_t {
  MODE_HEADER,       // a block's first three bits
  MODE_STORED,       // a stored block's LEN and NLEN, from the next byte on
  MODE_STORED_COPY,  // its bytes, skipped
  MODE_COUNTS,       // HLIT, HDIST, HCLEN
  MODE_CODE_LENS,    // the code-length code's lengths
  MODE_LENS,         // the literal/length and distance code lengths
  MODE_BODY,         // the symbols of a fixed or dynamic block
  MODE_END,          // DONE or REFUSED
};

constexpr uint32_t kWindow = 32768;
constexpr uint32_t kTableBits = 11;
constexpr uint32_t kTableMask = (1u << kTableBits) - 1;

constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                        33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Extra bits by symbol: of the literal/length code (288 symbols), of the
// distance code (32).
struct ExtraBits {
  uint8_t lit[288];
  uint8_t dist[32];
};
constexpr ExtraBits make_extra_bits() {
  ExtraBits x{};
  for (uint32_t i = 0; i < 29; ++i) x.lit[257 + i] = kLengthExtra[i];
  for (uint32_t i = 0; i < 30; ++i) x.dist[i] = kDistanceExtra[i];
  return x;
}
constexpr ExtraBits kExtra = make_extra_bits();

constexpr int kNeedBits = -1;
constexpr int kUnused = -2;

enum Shape { SHAPE_COMPLETE, SHAPE_SINGLE, SHAPE_EMPTY, SHAPE_BROKEN };

// Makes `code` from n lengths (at most 15 each) and says what kind of code
// they are: complete, one word of one bit, no words, or over-subscribed or
// otherwise incomplete. `extra` gives each symbol's extra bits (null: none),
// counted into its table entry's bits.
Shape build(DeflateCode* code, const uint8_t* lens, uint32_t n, const uint8_t* extra) {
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
    for (uint32_t k = reversed; k < (1u << kTableBits); k += 1u << len) {
      code->table[k] = static_cast<uint16_t>(i << 5 | (len + (extra != nullptr ? extra[i] : 0)));
    }
  }
  return shape;
}

// The next symbol of `code` in the `avail` bits of `bits`: its value and
// the length of its word in *used, kNeedBits when its word is not all at
// hand, kUnused for a word the code does not have. `extra` as for build.
int decode(const DeflateCode& code, uint64_t bits, uint32_t avail, uint32_t* used,
           const uint8_t* extra) {
  const uint32_t e = code.table[bits & kTableMask];
  if (e != 0) {
    const uint32_t sym = e >> 5;
    const uint32_t len = (e & 31) - (extra != nullptr ? extra[sym] : 0);
    if (len > avail) return kNeedBits;
    *used = len;
    return static_cast<int>(sym);
  }
  if (code.single == 2) return kUnused;
  if (code.single == 1) return avail < 1 ? kNeedBits : kUnused;  // the word "1"
  // Canonical codes (RFC 1951 3.2.2): the words of one length are
  // consecutive, following the last word of the length before, doubled.
  int32_t word = 0, first = 0, index = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    if (len > avail) return kNeedBits;
    word |= static_cast<int32_t>((bits >> (len - 1)) & 1);
    const int32_t count = code.count[len];
    if (word - first < count) {
      *used = len;
      return code.sorted[index + word - first];
    }
    index += count;
    first = (first + count) << 1;
    word <<= 1;
  }
  return kUnused;
}

void make_fixed(DeflateCheck* c) {
  uint8_t lens[288];
  for (uint32_t i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  (void)build(&c->lit, lens, 288, kExtra.lit);
  std::memset(lens, 5, 32);
  (void)build(&c->dist, lens, 32, kExtra.dist);
}

DeflateVerdict refuse(DeflateCheck* c) {
  c->mode = MODE_END;
  c->verdict = DEFLATE_REFUSED;
  return DEFLATE_REFUSED;
}

// A block has ended: the stream with it, if it was the final one (false:
// nothing more to walk), else the next block's header is next (true).
bool end_block(DeflateCheck* c) {
  if (c->final_block) {
    c->mode = MODE_END;
    c->verdict = DEFLATE_DONE;
    return false;
  }
  c->mode = MODE_HEADER;
  return true;
}

struct Input {
  const uint8_t* p;
  uint32_t n;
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
inline void refill(DeflateCheck* c, Input* in) {
  if (c->bit_count > 56) return;
  if (in->n >= 8) {
    c->bits |= load_le64(in->p) << c->bit_count;
    const uint32_t take = (63 - c->bit_count) >> 3;
    in->p += take;
    in->n -= take;
    c->bit_count += take * 8;
    return;
  }
  while (c->bit_count <= 56 && in->n > 0) {
    c->bits &= (uint64_t{1} << c->bit_count) - 1;
    c->bits |= uint64_t{*in->p++} << c->bit_count;
    c->bit_count += 8;
    --in->n;
  }
}

inline void drop(DeflateCheck* c, uint32_t n) {
  c->bits >>= n;
  c->bit_count -= n;
}

inline uint32_t peek(const DeflateCheck* c, uint32_t from, uint32_t n) {
  return static_cast<uint32_t>((c->bits >> from) & ((uint64_t{1} << n) - 1));
}

// One literal, end or length-and-distance of the block's body: false when
// its bits are not all at hand (nothing taken then) or the walk has ended.
bool body_step(DeflateCheck* c) {
  uint32_t used = 0;
  const int sym = decode(c->lit, c->bits, c->bit_count, &used, kExtra.lit);
  if (sym == kNeedBits) return false;
  if (sym == kUnused) return refuse(c), false;
  if (sym < 256) {
    drop(c, used);
    if (c->produced < kWindow) ++c->produced;
    return true;
  }
  if (sym == 256) {
    drop(c, used);
    return end_block(c);
  }
  if (sym > 285) return refuse(c), false;
  const uint32_t li = static_cast<uint32_t>(sym) - 257;
  const uint32_t lextra = kLengthExtra[li];
  uint32_t at = used + lextra;
  if (at > c->bit_count) return false;
  const uint32_t length = kLengthBase[li] + peek(c, used, lextra);
  uint32_t dused = 0;
  const int dsym = decode(c->dist, c->bits >> at, c->bit_count - at, &dused, kExtra.dist);
  if (dsym == kNeedBits) return false;
  if (dsym == kUnused || dsym > 29) return refuse(c), false;
  const uint32_t dextra = kDistanceExtra[dsym];
  if (at + dused + dextra > c->bit_count) return false;
  const uint32_t distance = kDistanceBase[dsym] + peek(c, at + dused, dextra);
  if (c->produced < kWindow) {
    if (distance > c->produced) return refuse(c), false;  // too far back
    c->produced += length;
  }
  drop(c, at + dused + dextra);
  return true;
}

// The body's symbols while the output fills the window (no distance can
// reach past the first byte then) and the input holds 8 bytes more: the
// buffer in locals and topped up at every symbol, a literal or a length
// with its distance dropped at once, its word and extra bits together, with
// no branch between the two kinds (which follow each other as the data
// goes, beyond prediction). Stops where the careful step must look: a word
// longer than the tables', a block's end, a length or distance code no
// stream may use, or too little input.
void fast_body(DeflateCheck* c, Input* in) {
  uint64_t bits = c->bits;
  uint32_t count = c->bit_count;
  const uint8_t* p = in->p;
  uint32_t n = in->n;
  const uint16_t* lit = c->lit.table;
  const uint16_t* dist = c->dist.table;
  while (n >= 8) {
    bits |= load_le64(p) << count;
    const uint32_t take = (63 - count) >> 3;
    p += take;
    n -= take;
    count |= 56;  // 56 or more: a literal and a length with its distance of
                  // the tables' words take 51 at most
    uint32_t e = lit[bits & kTableMask];
    if (e - 1 < (256u << 5) - 1) {  // a literal: symbol below 256, entry not 0
      bits >>= e & 31;
      count -= e & 31;
      e = lit[bits & kTableMask];
      if (e - 1 < (256u << 5) - 1) {
        bits >>= e & 31;
        count -= e & 31;
        continue;
      }
    }
    const uint32_t sym = e >> 5;
    if (e == 0 || sym == 256 || sym > 285) break;
    const uint32_t t = e & 31;
    const uint32_t d = dist[(bits >> t) & kTableMask];
    if (d == 0 || d >= 30u << 5) break;
    const uint32_t skip = t + (d & 31);
    bits >>= skip;
    count -= skip;
  }
  c->bits = bits;
  c->bit_count = count;
  in->p = p;
  in->n = n;
}

// The walk from where it stands over the input; false when it can go no
// further with what is at hand.
bool step(DeflateCheck* c, Input* in) {
  switch (c->mode) {
    case MODE_HEADER: {
      if (c->bit_count < 3) return false;
      c->final_block = static_cast<uint8_t>(peek(c, 0, 1));
      const uint32_t type = peek(c, 1, 2);
      drop(c, 3);
      if (type == 0) {
        drop(c, c->bit_count % 8);
        c->mode = MODE_STORED;
      } else if (type == 1) {
        make_fixed(c);
        c->mode = MODE_BODY;
      } else if (type == 2) {
        c->mode = MODE_COUNTS;
      } else {
        refuse(c);
        return false;
      }
      return true;
    }
    case MODE_STORED: {
      if (c->bit_count < 32) return false;
      const uint32_t len = peek(c, 0, 16);
      if ((len ^ 0xFFFF) != peek(c, 16, 16)) {
        refuse(c);
        return false;
      }
      drop(c, 32);
      c->stored_left = len;
      if (c->produced < kWindow) c->produced += len;
      c->mode = MODE_STORED_COPY;
      return true;
    }
    case MODE_STORED_COPY: {
      while (c->stored_left > 0 && c->bit_count >= 8) {
        drop(c, 8);
        --c->stored_left;
      }
      if (c->stored_left > 0) {
        c->bits = 0;  // the buffer is empty: what it held above is skipped too
        const uint32_t skip = c->stored_left < in->n ? c->stored_left : in->n;
        in->p += skip;
        in->n -= skip;
        c->stored_left -= skip;
        if (c->stored_left > 0) return false;
      }
      return end_block(c);
    }
    case MODE_COUNTS: {
      if (c->bit_count < 14) return false;
      c->nlit = static_cast<uint16_t>(peek(c, 0, 5) + 257);
      c->ndist = static_cast<uint16_t>(peek(c, 5, 5) + 1);
      c->ncode = static_cast<uint16_t>(peek(c, 10, 4) + 4);
      drop(c, 14);
      if (c->nlit > 286 || c->ndist > 30) {
        refuse(c);
        return false;
      }
      std::memset(c->code_lens, 0, sizeof c->code_lens);
      c->have = 0;
      c->mode = MODE_CODE_LENS;
      return true;
    }
    case MODE_CODE_LENS: {
      while (c->have < c->ncode) {
        if (c->bit_count < 3) return false;
        c->code_lens[kCodeOrder[c->have++]] = static_cast<uint8_t>(peek(c, 0, 3));
        drop(c, 3);
      }
      if (build(&c->lit, c->code_lens, 19, nullptr) != SHAPE_COMPLETE) {
        refuse(c);
        return false;
      }
      c->have = 0;
      c->mode = MODE_LENS;
      return true;
    }
    case MODE_LENS: {
      const uint32_t total = uint32_t{c->nlit} + c->ndist;
      while (c->have < total) {
        uint32_t used = 0;
        const int sym = decode(c->lit, c->bits, c->bit_count, &used, nullptr);
        if (sym == kNeedBits) return false;
        if (sym == kUnused) {  // not met: the code-length code is complete
          refuse(c);
          return false;
        }
        if (sym < 16) {
          c->lens[c->have++] = static_cast<uint8_t>(sym);
          drop(c, used);
          continue;
        }
        uint32_t extra = 2, repeat = 3;
        uint8_t value = 0;
        if (sym == 16) {
          if (c->have == 0) {
            refuse(c);
            return false;
          }
          value = c->lens[c->have - 1];
        } else if (sym == 17) {
          extra = 3;
        } else {
          extra = 7;
          repeat = 11;
        }
        if (used + extra > c->bit_count) return false;
        repeat += peek(c, used, extra);
        drop(c, used + extra);
        if (c->have + repeat > total) {
          refuse(c);
          return false;
        }
        std::memset(c->lens + c->have, value, repeat);
        c->have = static_cast<uint16_t>(c->have + repeat);
      }
      if (c->lens[256] == 0) {
        refuse(c);
        return false;
      }
      const Shape lit = build(&c->lit, c->lens, c->nlit, kExtra.lit);
      const Shape dist = build(&c->dist, c->lens + c->nlit, c->ndist, kExtra.dist);
      if (lit == SHAPE_BROKEN || lit == SHAPE_EMPTY || dist == SHAPE_BROKEN) {
        refuse(c);
        return false;
      }
      c->mode = MODE_BODY;
      return true;
    }
    case MODE_BODY:
      for (;;) {
        if (c->produced >= kWindow) fast_body(c, in);
        if (!body_step(c)) return false;
        if (c->mode != MODE_BODY) return true;
        if (c->bit_count < 48) refill(c, in);
      }
    default:
      return false;
  }
}

}  // namespace

void deflate_check_begin(DeflateCheck* c) {
  c->bits = 0;
  c->bit_count = 0;
  c->mode = MODE_HEADER;
  c->produced = 0;
  c->stored_left = 0;
  c->nlit = c->ndist = c->ncode = c->have = 0;
  c->final_block = 0;
  c->verdict = DEFLATE_GOING;
}

DeflateVerdict deflate_check_feed(DeflateCheck* c, const uint8_t* p, uint32_t n) {
  Input in{p, n};
  while (c->mode != MODE_END) {
    refill(c, &in);
    if (step(c, &in)) continue;
    // No step can be taken: for want of input, since none needs more bits
    // than a full buffer holds (a length and its distance: 48).
    if (in.n == 0 || c->bit_count > 56) break;
  }
  return c->verdict;
}

}  // namespace png_detail
