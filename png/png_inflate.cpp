// The reader's two inflate engines behind png_inflate.h: zlib's inflate as
// it is, and ISA-L's streaming inflate on the deflate data, the zlib header
// parsed here by zlib's rules (a header zlib refuses is refused, with no
// text: the reader asks zlib for its own) and the Adler-32 after the data
// checked by ISA-L. Without TARVEL_ISAL only zlib is built.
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

InflateResult fast_step(PngInflate* s) {
  while (s->header_got < 2) {
    if (s->avail_in == 0) return INFLATE_OK;
    s->header[s->header_got++] = *s->next_in++;
    --s->avail_in;
    if (s->header_got == 2 && !header_as_zlib_takes_it(s->header)) return INFLATE_BAD;
  }
  inflate_state* st = s->fast;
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
