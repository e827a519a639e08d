// The reader's two inflate engines behind png_inflate.h: zlib's inflate as
// it is, and ISA-L's streaming inflate on the deflate data, the zlib header
// parsed here by zlib's rules (a header zlib refuses is refused, with no
// text: the reader asks zlib for its own) and the Adler-32 after the data
// checked by ISA-L, every byte walked first by the deflate walker, whose
// refusal is the engine's; a stream with a window below 32 KiB is zlib's
// from its first deflate byte. Without TARVEL_ISAL only zlib is built.
#include "png/png_inflate.h"

#include "png/png_deflate_check.h"
#include "png/png_internal.h"

#if TARVEL_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace png_detail {

namespace {
InflateEngine g_engine = TARVEL_ISAL ? InflateEngine::fast : InflateEngine::zlib;
#if TARVEL_ISAL
// The fast engine's one allocation: ISA-L's state first (its address is the
// record's), then the walker.
struct FastRecord {
  inflate_state isal;
  DeflateCheck check;
};
#endif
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
    auto* record = static_cast<FastRecord*>(alloc(sizeof(FastRecord)));
    if (record == nullptr) return false;
    s->fast = &record->isal;
    s->check = &record->check;
    deflate_check_begin(s->check);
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

// The fast engine gives way to zlib before any deflate data is inflated:
// zlib takes the header bytes held and reads the stream from there on, its
// results, messages and places being the step's.
InflateResult give_way_to_zlib(PngInflate* s) {
  release(s->fast);
  s->fast = nullptr;
  s->check = nullptr;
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
  if (r != INFLATE_OK || avail_in == 0) return r;
  return zlib_step(s);
}

InflateResult fast_step(PngInflate* s) {
  const bool header_due = s->header_got < 2;
  while (s->header_got < 2) {
    if (s->avail_in == 0) return INFLATE_OK;
    s->header[s->header_got++] = *s->next_in++;
    --s->avail_in;
    if (s->header_got == 2) {
      if (!header_as_zlib_takes_it(s->header)) return INFLATE_BAD;
      // A smaller window makes zlib's refusal of a distance depend on how
      // its output room was given; such a stream is zlib's alone.
      if ((s->header[0] >> 4) != 7) return give_way_to_zlib(s);
    }
  }
  // The header's last byte taken is progress, as it is for zlib.
  if (header_due && s->avail_in == 0) return INFLATE_OK;
  // A stream of more than one block is zlib's too: walked beside ISA-L on
  // the reading thread, its blocks cost more than zlib alone on one or two
  // cores, and on most pictures on eight (bench/RESULTS.md). The first
  // block's first bit says whether it is the last.
  if (s->walked == 0 && s->avail_in > 0 && (s->next_in[0] & 1) == 0) return give_way_to_zlib(s);
  inflate_state* st = s->fast;
  if (st->block_state == ISAL_BLOCK_FINISH) return INFLATE_END;
  // The walker sees every byte before ISA-L does: those of this input it
  // has not seen yet (ISA-L has taken all it was given before, but this).
  const uint64_t seen = s->walked - s->taken;
  if (seen < s->avail_in) {
    const uint32_t fresh = s->avail_in - static_cast<uint32_t>(seen);
    s->walked += fresh;
    if (deflate_check_feed(s->check, s->next_in + seen, fresh) == DEFLATE_REFUSED) {
      return INFLATE_BAD;
    }
  }
  if (s->check->verdict == DEFLATE_REFUSED) return INFLATE_BAD;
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
  s->taken += in_before - s->avail_in;
  if (r != ISAL_DECOMP_OK) return INFLATE_BAD;
  if (st->block_state == ISAL_BLOCK_FINISH) {
    // ISA-L's end stands only where the walker met the final block's end.
    if (s->check->verdict != DEFLATE_DONE) return INFLATE_BAD;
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
    s->check = nullptr;
    return;
  }
  inflateEnd(&s->z);
}

}  // namespace png_detail
