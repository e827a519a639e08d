// The deflate decoder held to zlib, the judge of every stream: on streams
// zlib's deflate writes (many blocks of every kind) and on those streams
// damaged (bits flipped, most of them in block headers, and cut short), the
// decoder ends the stream exactly where zlib ends it, with the same bytes,
// and it refuses exactly the streams zlib refuses, given the data whole, a
// byte at a time or in pieces of any size, and its output room in pieces of
// any size; no byte it hands on differs from zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "png/png_deflate_decode.h"
#include "support/deflate_pieces.h"

using png_detail::DecodeVerdict;
using png_detail::DeflateDecoder;

namespace {

using Bytes = std::vector<uint8_t>;

const char* name(DecodeVerdict v) {
  return v == png_detail::DECODE_DONE ? "done" : v == png_detail::DECODE_REFUSED ? "refused" : "going";
}

// zlib's verdict on a zlib stream (32 KiB window): the stream's end, a
// refusal (its message in *msg), or neither; its output in *out, and in
// *left the bytes after the stream's end.
DecodeVerdict zlib_verdict(const Bytes& data, std::string* msg, Bytes* out, size_t* left) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return png_detail::DECODE_GOING;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  out->clear();
  std::vector<uint8_t> room(1 << 16);
  int r = Z_OK;
  do {
    z.next_out = room.data();
    z.avail_out = static_cast<uInt>(room.size());
    r = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), room.data(), z.next_out);
  } while (r == Z_OK && z.avail_out == 0);
  if (r == Z_DATA_ERROR && msg != nullptr) *msg = z.msg != nullptr ? z.msg : "";
  *left = z.avail_in;
  inflateEnd(&z);
  return r == Z_STREAM_END ? png_detail::DECODE_DONE
                           : r == Z_DATA_ERROR ? png_detail::DECODE_REFUSED : png_detail::DECODE_GOING;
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

// A zlib stream of `d` with the given settings; a flush of `flush` kind
// every `every` bytes (0: none) makes stored and empty blocks.
Bytes deflate_raw(const Bytes& d, int level, int strategy, int mem_level, int flush, size_t every) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, mem_level, strategy), Z_OK);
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

// The stream with one bit flipped: half of them in the first 40 bytes of
// the deflate data, where the first headers are, some in the check value.
Bytes flipped(const Bytes& s, std::mt19937* rng) {
  Bytes d = s;
  if (d.size() < 3) return d;
  size_t at = 2 + (*rng)() % (d.size() - 2);
  const uint32_t where = (*rng)() % 8;
  if (where < 4) at = 2 + (*rng)() % std::min<size_t>(d.size() - 2, 40);
  if (where == 4) at = d.size() - 1 - (*rng)() % std::min<size_t>(d.size() - 2, 4);
  d[at] = static_cast<uint8_t>(d[at] ^ (1u << ((*rng)() % 8)));
  return d;
}

// Every sample stream and its damage: the decoder's verdict and bytes are
// zlib's, in every way the data may arrive and its output be taken.
TEST(PngDeflateDecode, VerdictAndBytesAreZlibsOnWrittenAndDamagedStreams) {
  std::mt19937 rng(32);
  int counts[3] = {};
  int left_untaken = 0;  // streams with data after them that ended with the data left
  std::map<std::string, int> messages;
  auto check = [&](const Bytes& d, const std::string& what) {
    std::string msg;
    Bytes zout, out;
    size_t zleft = 0, left = 0;
    const DecodeVerdict z = zlib_verdict(d, &msg, &zout, &zleft);
    // A header zlib refuses is not the decoder's to see.
    if (z == png_detail::DECODE_REFUSED && msg == "incorrect header check") return;
    counts[z]++;
    if (z == png_detail::DECODE_REFUSED) messages[msg]++;
    const struct {
      int piece, room;
    } ways[] = {{0, 0}, {1, 1}, {5, -1}, {-1, 7}, {-1, -1}, {0, 32768}};
    for (const auto& way : ways) {
      const DecodeVerdict w = decode_in_pieces(d, way.piece, way.room, &rng, &out, &left);
      const size_t same = std::min(out.size(), zout.size());
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + long(same), zout.begin()))
          << what << ": a byte handed on differs from zlib's";
      // Data after the stream that the decoder read in an earlier step than
      // the check value's cannot be left untaken: it refuses the stream then
      // (as the reader refuses any data after it).
      if (z == png_detail::DECODE_DONE && zleft > 0 && w == png_detail::DECODE_REFUSED) continue;
      ASSERT_EQ(w, z) << what << " in pieces of " << way.piece << ", room " << way.room
                      << ": decoder " << name(w) << ", zlib " << name(z) << " (" << msg << ")";
      if (z == png_detail::DECODE_DONE && zleft > 0) ++left_untaken;
      if (z == png_detail::DECODE_DONE) {
        ASSERT_EQ(out.size(), zout.size()) << what;
        ASSERT_EQ(left, zleft) << what << ": bytes after the stream";
      }
    }
  };
  const std::vector<Bytes> streams = sample_streams(&rng);
  for (size_t i = 0; i < streams.size(); ++i) {
    const Bytes& s = streams[i];
    check(s, "stream " + std::to_string(i));
    for (int k = 0; k < 200; ++k) check(flipped(flipped(s, &rng), &rng), "stream " + std::to_string(i) + " flipped");
    for (size_t cut : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, s.size() / 2}) {
      if (cut < s.size()) check(Bytes(s.begin(), s.end() - long(cut)), "stream " + std::to_string(i) + " cut");
    }
    // Data after the stream: left untaken, as zlib leaves it.
    Bytes more = s;
    more.insert(more.end(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    check(more, "stream " + std::to_string(i) + " and more");
  }
  // The damage reached every kind of refusal.
  std::string seen;
  for (const auto& m : messages) seen += m.first + " (" + std::to_string(m.second) + "); ";
  for (const char* m : {"invalid block type", "invalid stored block lengths", "too many length or distance symbols",
                        "invalid code lengths set", "invalid bit length repeat", "invalid literal/lengths set",
                        "invalid distances set", "invalid literal/length code", "invalid distance code",
                        "invalid distance too far back", "invalid code -- missing end-of-block",
                        "incorrect data check"}) {
    EXPECT_GT(messages[m], 0) << m << " never met; met: " << seen;
  }
  EXPECT_GT(counts[png_detail::DECODE_DONE], 100);
  EXPECT_GT(counts[png_detail::DECODE_GOING], 100);
  // The refusal allowed above is not the only way data after a stream ends.
  EXPECT_GT(left_untaken, 0);
}

// Matches of every distance up to 40 and of lengths around the copies' steps
// (8, 16, a period's multiple) and the longest, each made the one way a
// stream may make it: a run of random bytes, then that run repeated.
TEST(PngDeflateDecode, EveryShortDistanceAndLengthMakesZlibsBytes) {
  std::mt19937 rng(15);
  for (size_t distance = 1; distance <= 40; ++distance) {
    Bytes d;
    for (size_t length : {3, 4, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 47, 100, 257, 258, 259, 600}) {
      const size_t start = d.size();
      for (size_t i = 0; i < distance; ++i) d.push_back(static_cast<uint8_t>(rng()));
      for (size_t i = 0; i < length; ++i) d.push_back(d[start + i % distance]);
    }
    const Bytes stream = deflate_raw(d, 9, Z_DEFAULT_STRATEGY, 8, Z_NO_FLUSH, 0);
    for (int room : {0, 1, 37}) {
      Bytes out;
      size_t left = 0;
      ASSERT_EQ(decode_in_pieces(stream, 0, room, &rng, &out, &left), png_detail::DECODE_DONE)
          << "distance " << distance;
      ASSERT_EQ(out, d) << "distance " << distance << ", room " << room;
    }
  }
}

}  // namespace
