// The reader's two inflate engines behind png_inflate.h: zlib's inflate as
// it is, and ISA-L's streaming inflate on the deflate data, the zlib header
// parsed here by zlib's rules (a header zlib refuses is refused, with no
// text: the reader asks zlib for its own) and the Adler-32 after the data
// checked by ISA-L, for a stream of one final block whose header zlib takes;
// any other stream is zlib's from its first deflate byte. Without TARVEL_ISAL
// only zlib is built.
#include "png/png_inflate.h"

#include "png/png_internal.h"

#if TARVEL_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace png_detail {

namespace {
InflateEngine g_engine = TARVEL_ISAL ? InflateEngine::fast : InflateEngine::zlib;
}  // namespace

bool inflate_fast_built() { return TARVEL_ISAL != 0; }

void set_inflate_engine(InflateEngine engine) {
  g_engine = inflate_fast_built() ? engine : InflateEngine::zlib;
}

InflateEngine inflate_engine() { return g_engine; }

bool inflate_begin(PngInflate* s, InflateEngine engine) {
  *s = PngInflate{};
  s->engine = inflate_fast_built() ? engine : InflateEngine::zlib;
#if TARVEL_ISAL
  if (s->engine == InflateEngine::fast) {
    s->fast = static_cast<inflate_state*>(alloc(sizeof(inflate_state)));
    if (s->fast == nullptr) return false;
    isal_inflate_init(s->fast);
    // The deflate data and the Adler-32 after it; the header is ours.
    s->fast->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    return true;
  }
#endif
  s->z.zalloc = zlib_alloc;
  s->z.zfree = zlib_free;
  s->z.opaque = Z_NULL;
  return inflateInit(&s->z) == Z_OK;
}

namespace {

InflateResult zlib_step(PngInflate* s) {
  s->z.next_in = s->next_in;
  s->z.avail_in = s->avail_in;
  s->z.next_out = s->next_out;
  s->z.avail_out = s->avail_out;
  const int zr = inflate(&s->z, Z_NO_FLUSH);
  s->next_in = s->z.next_in;
  s->avail_in = s->z.avail_in;
  s->next_out = s->z.next_out;
  s->avail_out = s->z.avail_out;
  switch (zr) {
    case Z_OK: return INFLATE_OK;
    case Z_STREAM_END: return INFLATE_END;
    case Z_BUF_ERROR: return INFLATE_STUCK;
    case Z_MEM_ERROR: return INFLATE_NO_MEMORY;
    default:
      s->message = s->z.msg;
      return INFLATE_BAD;
  }
}

#if TARVEL_ISAL
// zlib's header rules (RFC 1950), as zlib applies them for a window of 32 KiB:
// the check bits, deflate as the method, a window no larger than 32 KiB, no
// preset dictionary.
bool header_as_zlib_takes_it(const uint8_t* h) {
  if (((uint32_t{h[0]} << 8) | h[1]) % 31 != 0) return false;
  if ((h[0] & 0x0F) != Z_DEFLATED) return false;
  if ((h[0] >> 4) + 8 > 15) return false;
  return (h[1] & 0x20) == 0;
}

// The deflate data's bits, low bit first, within the bytes at hand.
struct BitReader {
  const uint8_t* p;
  uint32_t n;
  uint64_t at = 0;  // in bits
  bool short_of_input = false;
  uint32_t take(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i, ++at) {
      if (at / 8 >= n) {
        short_of_input = true;
        return 0;
      }
      v |= uint32_t((p[at / 8] >> (at % 8)) & 1) << i;
    }
    return v;
  }
};

// Whether `lens` make a complete prefix code (every code word taken).
bool complete(const uint8_t* lens, int n) {
  uint32_t room = 0;
  for (int i = 0; i < n; ++i) {
    if (lens[i] != 0) room += 1u << (15 - lens[i]);
  }
  return room == 1u << 15;
}

// Decodes one symbol of the code-length code `lens` (19 lengths, canonical).
int code_length_symbol(BitReader* r, const uint8_t* lens) {
  uint32_t code = 0, first = 0;
  for (int len = 1; len <= 7; ++len) {
    code |= r->take(1);
    int count = 0;
    for (int i = 0; i < 19; ++i) count += lens[i] == len;
    if (code - first < uint32_t(count)) {
      const int k = int(code - first);
      for (int i = 0, seen = 0; i < 19; ++i) {
        if (lens[i] == len && seen++ == k) return i;
      }
    }
    first = (first + uint32_t(count)) << 1;
    code <<= 1;
  }
  return -1;
}

// Whether the deflate data at hand begins with a final block whose header zlib
// takes: then the stream is that one block, and ISA-L checks all that zlib
// checks in it (the codes it meets, the distances, the Adler-32). ISA-L takes
// incomplete codes in a dynamic header, where zlib refuses the stream, and
// tells nothing of the headers of later blocks; so a stream of more blocks, or
// one whose first header is not all at hand, is not vouched for. Stricter
// than zlib in places (one length code alone, say), never looser.
bool single_block_zlib_takes(const uint8_t* p, uint32_t n) {
  BitReader r{p, n};
  const uint32_t final = r.take(1);
  const uint32_t type = r.take(2);
  if (r.short_of_input || final == 0 || type == 3) return false;
  if (type != 2) return true;  // stored or fixed: ISA-L refuses what zlib refuses
  const int nlit = int(r.take(5)) + 257;
  const int ndist = int(r.take(5)) + 1;
  const int ncode = int(r.take(4)) + 4;
  if (nlit > 286 || ndist > 30) return false;
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t cl[19] = {};
  for (int i = 0; i < ncode; ++i) cl[kOrder[i]] = static_cast<uint8_t>(r.take(3));
  if (r.short_of_input || !complete(cl, 19)) return false;
  uint8_t lens[286 + 30] = {};
  for (int i = 0; i < nlit + ndist;) {
    const int sym = code_length_symbol(&r, cl);
    if (r.short_of_input || sym < 0) return false;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    int copies;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      copies = 3 + int(r.take(2));
    } else {
      copies = sym == 17 ? 3 + int(r.take(3)) : 11 + int(r.take(7));
    }
    if (r.short_of_input || i + copies > nlit + ndist) return false;
    while (copies-- > 0) lens[i++] = value;
  }
  if (lens[256] == 0 || !complete(lens, nlit)) return false;
  // The distances: a complete code, none, or one code of one bit (zlib takes both).
  int used = 0, longest = 0;
  for (int i = nlit; i < nlit + ndist; ++i) {
    used += lens[i] != 0;
    if (lens[i] > longest) longest = lens[i];
  }
  return complete(lens + nlit, ndist) || used == 0 || (used == 1 && longest == 1);
}

// The fast engine gives way to zlib before any deflate data is inflated:
// zlib takes the header bytes held and reads the stream from there on, its
// results, messages and places being the step's.
InflateResult give_way_to_zlib(PngInflate* s) {
  release(s->fast);
  s->fast = nullptr;
  s->engine = InflateEngine::zlib;
  s->z.zalloc = zlib_alloc;
  s->z.zfree = zlib_free;
  s->z.opaque = Z_NULL;
  if (inflateInit(&s->z) != Z_OK) return INFLATE_NO_MEMORY;
  uint8_t* next_in = s->next_in;
  const uint32_t avail_in = s->avail_in;
  s->next_in = s->header;
  s->avail_in = 2;
  const InflateResult r = zlib_step(s);
  // zlib takes a header it takes whole, with room for output or none.
  s->next_in = next_in;
  s->avail_in = avail_in;
  if (r != INFLATE_OK) return r;
  return zlib_step(s);
}

InflateResult fast_step(PngInflate* s) {
  while (s->header_got < 2) {
    if (s->avail_in == 0) return INFLATE_OK;
    s->header[s->header_got++] = *s->next_in++;
    --s->avail_in;
    if (s->header_got == 2 && !header_as_zlib_takes_it(s->header)) return INFLATE_BAD;
  }
  inflate_state* st = s->fast;
  if (!s->vouched) {
    if (s->avail_in == 0) return INFLATE_OK;
    if (!single_block_zlib_takes(s->next_in, s->avail_in)) return give_way_to_zlib(s);
    s->vouched = true;
  }
  if (st->block_state == ISAL_BLOCK_FINISH) return INFLATE_END;
  st->next_in = s->next_in;
  st->avail_in = s->avail_in;
  st->next_out = s->next_out;
  st->avail_out = s->avail_out;
  const uint32_t in_before = s->avail_in;
  const uint32_t out_before = s->avail_out;
  const int r = isal_inflate(st);
  s->next_in = st->next_in;
  s->avail_in = st->avail_in;
  s->next_out = st->next_out;
  s->avail_out = st->avail_out;
  if (r != ISAL_DECOMP_OK) return INFLATE_BAD;
  if (st->block_state == ISAL_BLOCK_FINISH) {
    // ISA-L reads ahead: the whole bytes it holds beyond the check value are
    // data after the stream, handed back as zlib leaves them unread. Bytes it
    // took in an earlier step cannot be: the stream is refused, and zlib
    // tells where.
    const uint32_t held = st->read_in_length > 0 ? uint32_t(st->read_in_length) / 8 : 0;
    const uint32_t taken = in_before - s->avail_in;
    if (held > taken || st->tmp_in_size > 0) return INFLATE_BAD;
    s->next_in -= held;
    s->avail_in += held;
    return INFLATE_END;
  }
  if (s->avail_in == in_before && s->avail_out == out_before && !inflate_holds_output(s)) {
    return in_before == 0 || out_before == 0 ? INFLATE_STUCK : INFLATE_OK;
  }
  return INFLATE_OK;
}
#endif

}  // namespace

InflateResult inflate_step(PngInflate* s) {
#if TARVEL_ISAL
  if (s->engine == InflateEngine::fast) return fast_step(s);
#endif
  return zlib_step(s);
}

bool inflate_holds_output(const PngInflate* s) {
#if TARVEL_ISAL
  if (s->engine == InflateEngine::fast) {
    const inflate_state* st = s->fast;
    return st->tmp_out_valid > st->tmp_out_processed;
  }
#endif
  (void)s;
  return false;
}

void inflate_finish(PngInflate* s) {
  if (s->engine == InflateEngine::fast) {
    release(s->fast);
    s->fast = nullptr;
    return;
  }
  inflateEnd(&s->z);
}

}  // namespace png_detail
