// The PNG layer's reading: png_open_read and png_get_data over the fuzzer's
// bytes through a memory reader. Checks what the layer promises: header
// values that pass are ones it supports, every output byte is written on
// success (two decodes into buffers filled with 0x00 and 0xFF must agree),
// and no working-memory request exceeds 64 KiB, whatever the image size.
// The RGBA read in two stages (the second on the calling thread and on a
// thread of its own) must give the one-thread RGBA read's result and pixels.
// Every read runs on both inflate engines, the fast one (which the source's
// rewind allows) and zlib, its plain twin: the same result, the same note
// (the line the image module prints) and the same pixels. The fast
// engine's deflate decoder is held to zlib on the IDAT data by itself as
// well, given whole and in the chunks' pieces: it ends the stream where
// zlib ends it, with zlib's bytes, and refuses only what zlib refuses.
// Only images that pass the image module's size check are read. The chunk
// CRCs of the input are made right before it is read (unless its last byte is
// odd), so that mutations reach the header and the image data rather than
// ending at a CRC check.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image.h"
#include "png/png.h"
#include "png/png_deflate_decode.h"
#include "png/png_inflate.h"
#include "png/png_internal.h"

TARVEL_FUZZ_SANITIZER_OPTIONS

namespace {

// The largest single request the layer may make for the image being read.
uint64_t g_request_bound = 0;

void* layer_alloc(size_t size) {
  FUZZ_CHECK(size <= g_request_bound);
  return fuzz_filled_alloc(size);
}

struct Outcome {
  int result;
  std::vector<uint8_t> pixels;
  PngNote note;
  int32_t note_value;
  std::string note_text;
};

bool same(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.pixels == b.pixels && a.note == b.note &&
         a.note_value == b.note_value && a.note_text == b.note_text;
}

void take_note(const PngState& png, Outcome* out) {
  out->note = png.note;
  out->note_value = png.note_value;
  out->note_text = png.note_text != nullptr ? png.note_text : "";
}

// Working memory of the engine's state: zlib's window and state are below
// 64 KiB, the fast engine's record (the decoder's) its size.
uint64_t inflate_bound() {
  return sizeof(png_detail::DeflateDecoder) > 65536 ? sizeof(png_detail::DeflateDecoder) : 65536;
}

void use_engine(png_detail::InflateEngine engine) { png_detail::set_inflate_engine(engine); }

Outcome read_once(const uint8_t* data, uint32_t size, uint8_t fill) {
  MemoryReader reader{0, size, data};
  PngState png{};
  g_request_bound = 0;  // the header is read without working memory
  Outcome out{png_open_read(&png, memory_read, &reader), {}, PNG_NOTE_NONE, 0, {}};
  take_note(png, &out);
  if (out.result != PNG_NO_ERROR) return out;
  png.rewind_fn = memory_rewind;
  FUZZ_CHECK(png.color_type != 3);
  FUZZ_CHECK(png.depth == 8 || png.depth == 16);
  FUZZ_CHECK(png.interlace_method == 0);
  FUZZ_CHECK(png.compression_method == 0 && png.filter_method == 0);
  FUZZ_CHECK(png.width != 0 && png.height != 0);
  if (png.depth != 8 || (png.color_type != 2 && png.color_type != 6)) {
    out.result = png_get_data(&png, nullptr);
    FUZZ_CHECK(out.result != PNG_NO_ERROR);
    take_note(png, &out);
    return out;
  }
  // What the image module would refuse is not read.
  uint64_t rgba = 0;
  if (!image_check_size(png.width, png.height, png_pixel_capacity(&png, size - reader.position),
                        &rgba)) {
    return out;
  }
  const uint64_t bpp = png.color_type == 2 ? 3 : 4;
  const uint64_t row = uint64_t{png.width} * bpp;
  const uint64_t bytes = row * png.height;
  // Input buffer and the row stage are each at most 64 KiB (rows wider than
  // the stage are inflated in place), the engine's state as inflate_bound.
  // A read the fast engine fails is checked by zlib through one block: the
  // stage, or one row when rows are wider.
  g_request_bound = inflate_bound() > row + 1 ? inflate_bound() : row + 1;
  std::vector<uint8_t> pixels(bytes, fill);
  out.result = png_get_data(&png, pixels.data());
  take_note(png, &out);
  if (out.result == PNG_NO_ERROR) {
    fuzz_touch(pixels.data(), pixels.size());
    out.pixels = std::move(pixels);
  }
  return out;
}

// The RGBA read, in one stage or two (png_detail::ReadStages), of an image
// the module would read: its result and, on success, its pixels.
Outcome read_rgba(const uint8_t* data, uint32_t size, png_detail::ReadStages stages) {
  MemoryReader reader{0, size, data};
  PngState png{};
  g_request_bound = 0;
  Outcome out{png_open_read(&png, memory_read, &reader), {}, PNG_NOTE_NONE, 0, {}};
  if (out.result != PNG_NO_ERROR) return out;
  png.rewind_fn = memory_rewind;
  if (png.depth != 8 || (png.color_type != 2 && png.color_type != 6)) return out;
  uint64_t rgba = 0;
  if (!image_check_size(png.width, png.height, png_pixel_capacity(&png, size - reader.position),
                        &rgba)) {
    return out;
  }
  // The ring (at most 16 MiB) and RGB's two row buffers come on top.
  g_request_bound = (16u << 20) + 2 * uint64_t{png.width} * 3 + inflate_bound();
  std::vector<uint8_t> pixels(rgba, 0x5A);
  // The second stage started at the first rows, as the image module starts it.
  const PngRowsSink sink{
      [](uint32_t, PngReadStage* stage, void*) { (void)png_read_stage_start(stage); }, nullptr,
      nullptr};
  out.result = stages == png_detail::ReadStages::one_thread
                   ? png_get_rgba_rows(&png, pixels.data(), nullptr, nullptr)
                   : png_detail::read_rgba_rows(&png, pixels.data(), &sink, stages);
  take_note(png, &out);
  if (out.result == PNG_NO_ERROR) out.pixels = std::move(pixels);
  return out;
}

// Rewrites the CRC of every whole chunk after the signature.
void fix_crcs(std::vector<uint8_t>* file) {
  std::vector<uint8_t>& f = *file;
  size_t pos = 8;
  while (pos <= f.size() && f.size() - pos >= 12) {
    const uint32_t length = uint32_t{f[pos]} << 24 | uint32_t{f[pos + 1]} << 16 |
                            uint32_t{f[pos + 2]} << 8 | f[pos + 3];
    if (length > f.size() - pos - 12) return;
    const uLong crc = crc32(0, f.data() + pos + 4, length + 4);
    uint8_t* out = f.data() + pos + 8 + length;
    out[0] = static_cast<uint8_t>(crc >> 24);
    out[1] = static_cast<uint8_t>(crc >> 16);
    out[2] = static_cast<uint8_t>(crc >> 8);
    out[3] = static_cast<uint8_t>(crc);
    pos += size_t{length} + 12;
  }
}

// The IDAT chunks' data after the signature, in order, each chunk's length
// kept: as far as whole chunks go.
void idat_data(const std::vector<uint8_t>& f, std::vector<uint8_t>* data, std::vector<uint32_t>* chunks) {
  size_t pos = 8;
  while (pos <= f.size() && f.size() - pos >= 12) {
    const uint32_t length = uint32_t{f[pos]} << 24 | uint32_t{f[pos + 1]} << 16 |
                            uint32_t{f[pos + 2]} << 8 | f[pos + 3];
    if (length > f.size() - pos - 12) return;
    if (std::memcmp(&f[pos + 4], "IDAT", 4) == 0) {
      data->insert(data->end(), f.begin() + long(pos + 8), f.begin() + long(pos + 8 + length));
      chunks->push_back(length);
    }
    pos += size_t{length} + 12;
  }
}

// zlib's inflate of a zlib stream (a 32 KiB window) over [p, p + n):
// Z_STREAM_END, Z_DATA_ERROR, or what it says when the data ends first;
// its output in *out and the bytes after the stream's end in *left.
int zlib_whole(const uint8_t* p, size_t n, std::vector<uint8_t>* out, size_t* left) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = const_cast<uint8_t*>(p);
  z.avail_in = static_cast<uInt>(n);
  static uint8_t room[1 << 16];
  out->clear();
  int zr = Z_OK;
  do {
    z.next_out = room;
    z.avail_out = sizeof room;
    zr = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), room, z.next_out);
  } while (zr == Z_OK && z.avail_out == 0);
  *left = z.avail_in;
  inflateEnd(&z);
  return zr;
}

// The decoder over the deflate data and check value after a zlib header of
// two bytes, in pieces of the given sizes (cycled), its output taken in
// pieces of `room` bytes: its verdict, output and the bytes it left.
png_detail::DecodeVerdict decode_pieces(const std::vector<uint8_t>& data,
                                        const std::vector<uint32_t>& pieces, uint32_t room,
                                        std::vector<uint8_t>* out, size_t* left) {
  using namespace png_detail;
  static DeflateDecoder d;
  deflate_decode_begin(&d);
  static uint8_t space[1 << 16];
  out->clear();
  DecodeVerdict v = DECODE_GOING;
  size_t at = 2, k = 0;
  while (at < data.size() || deflate_decode_holds(&d)) {
    uint32_t n = uint32_t(data.size() - at);
    if (!pieces.empty() && pieces[k % pieces.size()] < n) n = pieces[k % pieces.size()];
    DeflateStep step{};
    v = deflate_decode(&d, data.data() + at, n, space, room, &step);
    out->insert(out->end(), space, space + step.made);
    at += step.taken;
    if (step.taken == n) ++k;
    if (v == DECODE_REFUSED || (v == DECODE_DONE && !deflate_decode_holds(&d))) break;
    if (step.taken == 0 && step.made == 0) break;
  }
  *left = data.size() - at;
  return v;
}

// The decoder against zlib's inflate on the IDAT data, its zlib header made
// one zlib takes for a 32 KiB window (the decoder reads only what follows),
// given whole and in the chunks' pieces, its output taken whole and in
// small pieces: it ends the stream where zlib ends it, with zlib's bytes and
// the bytes after it left as zlib leaves them, and refuses only what zlib
// refuses. Where the data ends before zlib has decided what the decoder
// refused, zlib must refuse the stream however it goes on (an empty
// code-length code, say, which zlib takes and refuses a few hundred bits
// on, for want of an end of block code). Data after the stream that the
// decoder read in an earlier step than the check value's is refused (as the
// reader refuses any data after the stream).
void decoder_against_zlib(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> data;
  std::vector<uint32_t> chunks;
  idat_data(file, &data, &chunks);
  if (data.size() < 2) return;
  data[0] = 0x78;
  data[1] = 0x9C;
  std::vector<uint8_t> zout, out;
  size_t zleft = 0, left = 0;
  const int zr = zlib_whole(data.data(), data.size(), &zout, &zleft);
  using namespace png_detail;
  for (int way = 0; way < 3; ++way) {
    const std::vector<uint32_t> whole;
    const DecodeVerdict v = decode_pieces(data, way == 0 ? whole : chunks, way == 2 ? 7 : 1u << 16,
                                          &out, &left);
    const size_t same = out.size() < zout.size() ? out.size() : zout.size();
    FUZZ_CHECK(same == 0 || std::memcmp(out.data(), zout.data(), same) == 0);
    if (v == DECODE_REFUSED && zr == Z_STREAM_END && zleft > 0) continue;
    FUZZ_CHECK((v == DECODE_DONE) == (zr == Z_STREAM_END));
    if (v == DECODE_DONE) FUZZ_CHECK(out.size() == zout.size() && left == zleft);
    if (v == DECODE_REFUSED && zr != Z_DATA_ERROR) {
      for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        std::vector<uint8_t> more(data);
        more.insert(more.end(), 256, fill);
        std::vector<uint8_t> ignored;
        size_t ignored_left = 0;
        FUZZ_CHECK(zlib_whole(more.data(), more.size(), &ignored, &ignored_left) == Z_DATA_ERROR);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_stdout();
  if (png_init(layer_alloc, fuzz_free) != PNG_NO_ERROR) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  std::vector<uint8_t> file(data, data + size);
  if (size >= 8 && (data[size - 1] & 1) == 0) fix_crcs(&file);
  // An exact-size heap copy, so that reading past its end is seen.
  const auto n = static_cast<uint32_t>(size);
  decoder_against_zlib(file);
  using png_detail::InflateEngine;
  use_engine(InflateEngine::zlib);
  const Outcome plain = read_once(file.data(), n, 0x00);
  const Outcome plain_rgba = read_rgba(file.data(), n, png_detail::ReadStages::one_thread);
  use_engine(InflateEngine::fast);
  const Outcome zeros = read_once(file.data(), n, 0x00);
  const Outcome ones = read_once(file.data(), n, 0xFF);
  FUZZ_CHECK(same(zeros, plain));
  FUZZ_CHECK(same(ones, plain));
  const Outcome one = read_rgba(file.data(), n, png_detail::ReadStages::one_thread);
  FUZZ_CHECK(same(one, plain_rgba));
  for (png_detail::ReadStages stages :
       {png_detail::ReadStages::ring_one_thread, png_detail::ReadStages::two_threads}) {
    const Outcome two = read_rgba(file.data(), n, stages);
    FUZZ_CHECK(same(two, plain_rgba));
  }
  return 0;
}
