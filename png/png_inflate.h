// The reader's inflate engine behind one narrow face: compressed bytes in,
// raw row bytes out, zlib's way (next_in/avail_in, next_out/avail_out, one
// step at a time, the stream's end and its errors as results). Two engines
// stand behind it: the project's own deflate decoder, the fast one
// (png_deflate_decode.h, bench/RESULTS.md), and zlib itself, its plain twin
// and the one whose refusals the tool prints. The fast engine parses the
// zlib header itself with zlib's own rules and gives the decoder the deflate
// data and the Adler-32 behind it; the decoder takes exactly the streams
// zlib takes. A stream whose header declares a window below 32 KiB is
// zlib's from its first deflate byte (zlib's results being its own from
// there on). The fast engine has no message of its own: where it fails, the
// reader inflates the stream again with zlib to learn zlib's result, text
// and place (png_read.cpp). Its working memory is the decoder's one record
// (about 114 KiB), allocated at the begin through the layer's allocator;
// zlib's is its state and its 32 KiB window.
#pragma once

#include <zlib.h>

#include <cstdint>

namespace png_detail {

struct DeflateDecoder;

enum class InflateEngine : uint8_t { zlib, fast };

enum InflateResult : int32_t {
  INFLATE_OK,         // progress made, or none needed
  INFLATE_END,        // the stream's end (its check matched)
  INFLATE_STUCK,      // no progress possible (zlib's Z_BUF_ERROR)
  INFLATE_BAD,        // the data is not a valid stream; `message` is zlib's text or null
  INFLATE_NO_MEMORY,  // working memory refused
};

struct PngInflate {
  uint8_t* next_in;
  uint32_t avail_in;
  uint8_t* next_out;
  uint32_t avail_out;
  const char* message;  // zlib's message for INFLATE_BAD, if it gave one
  InflateEngine engine;
  z_stream z;
  DeflateDecoder* fast;  // the fast engine's record
  uint8_t header[2];     // the fast engine's zlib header, as it arrives
  uint8_t header_got;
};

// The engine png_get_data and its kin use when their source can be rewound
// (the fast one); the plain twin for the tests and the fuzzers.
// Process-wide, as set_plain_twins.
void set_inflate_engine(InflateEngine engine);
[[nodiscard]] InflateEngine inflate_engine();

// Allocates the engine's state: false when the memory is refused (nothing
// is left allocated then).
[[nodiscard]] bool inflate_begin(PngInflate* s, InflateEngine engine);
// One step, as zlib's inflate with Z_NO_FLUSH.
[[nodiscard]] InflateResult inflate_step(PngInflate* s);
// The fast engine makes output ahead of the room it was given; the caller
// steps again, without input, until this is false.
[[nodiscard]] bool inflate_holds_output(const PngInflate* s);
void inflate_finish(PngInflate* s);

}  // namespace png_detail
