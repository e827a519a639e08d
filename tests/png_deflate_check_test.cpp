// The deflate walker held to zlib, the judge of every stream: on streams
// zlib's deflate writes (many blocks of every kind) and on those streams
// damaged (bits flipped, most of them in block headers, and cut short), the
// walker ends the final block exactly where zlib ends the stream, and it
// refuses exactly the streams zlib refuses, given the data whole, a byte at
// a time or in pieces of any size.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "png/png_deflate_check.h"

using png_detail::DeflateCheck;
using png_detail::DeflateVerdict;

namespace {

using Bytes = std::vector<uint8_t>;

const char* name(DeflateVerdict v) {
  return v == png_detail::DEFLATE_DONE ? "done" : v == png_detail::DEFLATE_REFUSED ? "refused" : "going";
}

// zlib's verdict on raw deflate data, with a 32 KiB window: the stream's
// end, a refusal (its message in *msg), or neither.
DeflateVerdict zlib_verdict(const Bytes& data, std::string* msg) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return png_detail::DEFLATE_GOING;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::vector<uint8_t> out(1 << 16);
  int r = Z_OK;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    r = inflate(&z, Z_NO_FLUSH);
  } while (r == Z_OK && z.avail_out == 0);
  if (r == Z_DATA_ERROR && msg != nullptr) *msg = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  return r == Z_STREAM_END ? png_detail::DEFLATE_DONE
                           : r == Z_DATA_ERROR ? png_detail::DEFLATE_REFUSED : png_detail::DEFLATE_GOING;
}

// The walker's verdict, the data given in pieces of `piece` bytes (0: whole;
// -1: pieces of random sizes from `rng`).
DeflateVerdict walk(const Bytes& data, int piece, std::mt19937* rng) {
  DeflateCheck c;
  png_detail::deflate_check_begin(&c);
  DeflateVerdict v = png_detail::DEFLATE_GOING;
  for (size_t at = 0; at < data.size();) {
    size_t n = data.size() - at;
    if (piece > 0) n = std::min(n, size_t(piece));
    if (piece < 0) n = std::min(n, size_t((*rng)() % 700 + 1));
    v = png_detail::deflate_check_feed(&c, data.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
  if (data.empty()) v = png_detail::deflate_check_feed(&c, nullptr, 0);
  return v;
}

// Rows as a PNG's filtered rows often are: runs, repeats at a row's
// distance, noise.
Bytes sample_data(std::mt19937* rng, size_t n) {
  Bytes d(n);
  const size_t row = 1 + (*rng)() % 300;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t kind = (*rng)() % 8;
    if (kind < 3 && i >= row) {
      d[i] = static_cast<uint8_t>(d[i - row] + (kind == 0 ? 1 : 0));
    } else if (kind < 5 && i > 0) {
      d[i] = d[i - 1];
    } else {
      d[i] = static_cast<uint8_t>((*rng)() % (kind == 5 ? 4 : 256));
    }
  }
  return d;
}

// Raw deflate of `d` with the given settings; a flush of `flush` kind
// every `every` bytes (0: none) makes stored and empty blocks.
Bytes deflate_raw(const Bytes& d, int level, int strategy, int mem_level, int flush, size_t every) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(d.size())) + 64 * (d.size() / (every + 1) + 1) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  for (;;) {
    const size_t n = every == 0 ? d.size() - at : std::min(every, d.size() - at);
    z.next_in = const_cast<Bytef*>(d.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const bool last = at == d.size();
    const int r = deflate(&z, last ? Z_FINISH : flush);
    if (last) {
      EXPECT_EQ(r, Z_STREAM_END);
      break;
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Streams of many blocks: dynamic, fixed (Z_FIXED), stored (level 0 and
// the flushes), small blocks (memLevel 1).
std::vector<Bytes> sample_streams(std::mt19937* rng) {
  std::vector<Bytes> t;
  struct Setting {
    int level, strategy, mem_level, flush;
    size_t every;
  };
  const Setting settings[] = {
      {6, Z_DEFAULT_STRATEGY, 1, Z_NO_FLUSH, 0},   {9, Z_FILTERED, 2, Z_NO_FLUSH, 0},
      {1, Z_DEFAULT_STRATEGY, 1, Z_SYNC_FLUSH, 3000}, {6, Z_HUFFMAN_ONLY, 1, Z_NO_FLUSH, 0},
      {6, Z_RLE, 1, Z_FULL_FLUSH, 5000},          {6, Z_FIXED, 1, Z_BLOCK, 2000},
      {0, Z_DEFAULT_STRATEGY, 8, Z_NO_FLUSH, 0},  {9, Z_DEFAULT_STRATEGY, 1, Z_PARTIAL_FLUSH, 1500},
  };
  for (const Setting& s : settings) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{700}, size_t{9000}, size_t{50000}}) {
      t.push_back(deflate_raw(sample_data(rng, n), s.level, s.strategy, s.mem_level, s.flush, s.every));
    }
  }
  return t;
}

// The stream with one bit flipped: half of them in the first 40 bytes after
// a block boundary that zlib's deflate marks (a flush), or the stream's
// first bytes, where the headers are.
Bytes flipped(const Bytes& s, std::mt19937* rng) {
  Bytes d = s;
  if (d.empty()) return d;
  size_t at = (*rng)() % d.size();
  if ((*rng)() % 2 == 0) at = (*rng)() % std::min<size_t>(d.size(), 40);
  d[at] = static_cast<uint8_t>(d[at] ^ (1u << ((*rng)() % 8)));
  return d;
}

// Every sample stream and its damage: the walker's verdict is zlib's, in
// every way the data may arrive.
TEST(PngDeflateCheck, VerdictIsZlibsOnWrittenAndDamagedStreams) {
  std::mt19937 rng(32);
  int counts[3] = {};
  std::map<std::string, int> messages;
  auto check = [&](const Bytes& d, const std::string& what) {
    std::string msg;
    const DeflateVerdict z = zlib_verdict(d, &msg);
    counts[z]++;
    if (z == png_detail::DEFLATE_REFUSED) messages[msg]++;
    for (int piece : {0, 1, 5, -1}) {
      const DeflateVerdict w = walk(d, piece, &rng);
      ASSERT_EQ(w, z) << what << " in pieces of " << piece << ": walker " << name(w) << ", zlib "
                      << name(z) << " (" << msg << ")";
    }
  };
  const std::vector<Bytes> streams = sample_streams(&rng);
  for (size_t i = 0; i < streams.size(); ++i) {
    const Bytes& s = streams[i];
    check(s, "stream " + std::to_string(i));
    for (int k = 0; k < 200; ++k) check(flipped(flipped(s, &rng), &rng), "stream " + std::to_string(i) + " flipped");
    for (size_t cut : {size_t{1}, size_t{2}, s.size() / 2}) {
      if (cut < s.size()) check(Bytes(s.begin(), s.end() - long(cut)), "stream " + std::to_string(i) + " cut");
    }
  }
  // The damage reached every kind of refusal.
  std::string seen;
  for (const auto& m : messages) seen += m.first + " (" + std::to_string(m.second) + "); ";
  for (const char* m : {"invalid block type", "invalid stored block lengths", "too many length or distance symbols",
                        "invalid code lengths set", "invalid bit length repeat", "invalid literal/lengths set",
                        "invalid distances set", "invalid literal/length code", "invalid distance code",
                        "invalid distance too far back", "invalid code -- missing end-of-block"}) {
    EXPECT_GT(messages[m], 0) << m << " never met; met: " << seen;
  }
  EXPECT_GT(counts[png_detail::DEFLATE_DONE], 100);
  EXPECT_GT(counts[png_detail::DEFLATE_GOING], 100);
}

}  // namespace
