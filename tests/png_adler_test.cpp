// The Adler-32 twins held to each other and to zlib: this guards the fast
// path (adler32_update), its plain twin (adler32_update_plain) and zlib's
// adler32, which must give the same value for every case. The cases are
// those where a checksum goes wrong: every short length (the plain loop's
// one-byte path, the vector loop's 32-byte steps and its tail), the lengths
// around the vector block (4096) and the plain one (5552) and past two of
// them, starts off any alignment, all-0xFF bytes (the largest sums, where a
// column or a block too long overflows), zeros, random bytes, and start
// values with both halves near or at 65521 and beyond it; then a long run fed
// in pieces of odd sizes against one call.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "png/png_adler.h"

namespace {

uint32_t zlib_adler(uint32_t adler, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(adler32(adler, p, static_cast<uInt>(n)));
}

TEST(PngAdler, FastPathPlainTwinAndZlibAgree) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (const size_t around : {size_t{128}, size_t{256}, size_t{4096}, size_t{5552}, size_t{2 * 4096},
                              size_t{2 * 5552}, size_t{3 * 4096}}) {
    for (size_t n = around - 2; n <= around + 2; ++n) lengths.push_back(n);
  }
  for (const size_t n : {size_t{4096 + 31}, size_t{4096 + 33}, size_t{2 * 5552 + 17},
                         size_t{2 * 5552 + 31}, size_t{65536 + 7}}) {
    lengths.push_back(n);
  }
  std::mt19937 rng(20261218);
  const auto next = [&rng] { return static_cast<uint32_t>(rng()); };
  const uint32_t random_start = (next() % 65521) << 16 | (next() % 65521);
  // Reduced start values: the new stream's, zero, halves at 65520 and near
  // it, one each; then unreduced ones, which only zlib's callers could pass
  // (0xFFFFFFF0 and a zero byte leave zlib's s2 at 65534, not reduced).
  const uint32_t starts[] = {1,          0,          0xFFF0FFF0,   0xFFEFFFF0, 0xFFF00001,
                             0x0001FFF0, 0xFFF00000, random_start, 0xFFF1FFF1, 0xFFFFFFFF,
                             0xFFFFFFF0, 0x0000FFFF, 0xFFFF0000,   next()};
  constexpr size_t kMaxOffset = 16;
  const size_t longest = 65536 + 7;
  std::vector<uint8_t> random_bytes(longest + kMaxOffset);
  for (uint8_t& b : random_bytes) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> ones(longest + kMaxOffset, 0xFF), zeros(longest + kMaxOffset, 0);
  struct Fill {
    const char* name;
    const std::vector<uint8_t>* bytes;
  };
  const Fill fills[] = {{"random", &random_bytes}, {"0xFF", &ones}, {"zeros", &zeros}};
  for (const Fill& fill : fills) {
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{15}}) {
      for (const size_t n : lengths) {
        const uint8_t* p = fill.bytes->data() + offset;
        for (const uint32_t start : starts) {
          const uint32_t want = zlib_adler(start, p, n);
          ASSERT_EQ(png_detail::adler32_update(start, p, n), want)
              << fill.name << " offset " << offset << " length " << n << " start " << std::hex << start;
          ASSERT_EQ(png_detail::adler32_update_plain(start, p, n), want)
              << fill.name << " offset " << offset << " length " << n << " start " << std::hex << start;
        }
      }
    }
  }
  // A null buffer asks for the start value, as zlib's idiom does.
  for (const uint32_t start : starts) {
    EXPECT_EQ(png_detail::adler32_update(start, nullptr, 0), zlib_adler(start, nullptr, 0));
    EXPECT_EQ(png_detail::adler32_update_plain(start, nullptr, 0), zlib_adler(start, nullptr, 0));
  }
  EXPECT_EQ(zlib_adler(0, nullptr, 0), png_detail::kAdlerStart);
}

// An inflate updates the value over each piece it writes: pieces of odd
// sizes (one byte, around a step, around both blocks, a 32 KiB window and
// more) over several megabytes of random bytes with long runs of 0xFF give
// one call's value, and the value of every prefix is zlib's.
TEST(PngAdler, PiecesOfALongRunGiveOneCallsValue) {
  std::mt19937 rng(32);
  std::vector<uint8_t> data(6u << 20);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t at = 100000; at + 300000 < data.size(); at += 1500000) {
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(at),
              data.begin() + static_cast<std::ptrdiff_t>(at + 300000), uint8_t{0xFF});
  }
  const size_t sizes[] = {1, 31, 33, 4097, 5551, 5553, 32768 + 5, 3, 65521, 2, 11111};
  uint32_t fast = png_detail::kAdlerStart, plain = png_detail::kAdlerStart,
           zlib = png_detail::kAdlerStart;
  size_t at = 0;
  for (size_t k = 0; at < data.size(); ++k) {
    const size_t want = k % 3 == 2 ? rng() % 70000 : sizes[k % (sizeof sizes / sizeof sizes[0])];
    const size_t n = std::min(want, data.size() - at);
    fast = png_detail::adler32_update(fast, data.data() + at, n);
    plain = png_detail::adler32_update_plain(plain, data.data() + at, n);
    zlib = zlib_adler(zlib, data.data() + at, n);
    at += n;
    ASSERT_EQ(fast, zlib) << "after " << at << " bytes";
    ASSERT_EQ(plain, zlib) << "after " << at << " bytes";
  }
  const uint32_t whole = zlib_adler(png_detail::kAdlerStart, data.data(), data.size());
  EXPECT_EQ(fast, whole);
  EXPECT_EQ(png_detail::adler32_update(png_detail::kAdlerStart, data.data(), data.size()), whole);
  EXPECT_EQ(png_detail::adler32_update_plain(png_detail::kAdlerStart, data.data(), data.size()),
            whole);
}

}  // namespace
