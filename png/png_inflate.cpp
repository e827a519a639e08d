// The reader's two inflate engines behind png_inflate.h: zlib's inflate as
// it is, and the project's own decoder on the deflate data, the zlib header
// parsed here by zlib's rules (a header zlib refuses is refused, with no
// text: the reader asks zlib for its own) and the Adler-32 after the data
// checked by the decoder; a stream with a window below 32 KiB is zlib's from
// its first deflate byte.
#include "png/png_inflate.h"

#include "png/png_deflate_decode.h"
#include "png/png_internal.h"

namespace png_detail {

namespace {
InflateEngine g_engine = InflateEngine::fast;
}  // namespace

void set_inflate_engine(InflateEngine engine) { g_engine = engine; }

InflateEngine inflate_engine() { return g_engine; }

bool inflate_begin(PngInflate* s, InflateEngine engine) {
  *s = PngInflate{};
  s->engine = engine;
  if (engine == InflateEngine::fast) {
    s->fast = static_cast<DeflateDecoder*>(alloc(sizeof(DeflateDecoder)));
    if (s->fast == nullptr) return false;
    deflate_decode_begin(s->fast);
    return true;
  }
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
  DeflateStep step{};
  const DecodeVerdict v =
      deflate_decode(s->fast, s->next_in, s->avail_in, s->next_out, s->avail_out, &step);
  s->next_in += step.taken;
  s->avail_in -= step.taken;
  s->next_out += step.made;
  s->avail_out -= step.made;
  if (v == DECODE_REFUSED) return INFLATE_BAD;
  if (v == DECODE_DONE && !deflate_decode_holds(s->fast)) return INFLATE_END;
  if (step.taken == 0 && step.made == 0) return INFLATE_STUCK;
  return INFLATE_OK;
}

}  // namespace

InflateResult inflate_step(PngInflate* s) {
  if (s->engine == InflateEngine::fast) return fast_step(s);
  return zlib_step(s);
}

bool inflate_holds_output(const PngInflate* s) {
  return s->engine == InflateEngine::fast && deflate_decode_holds(s->fast);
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
