// The block-wide column pass against eight calls of the single-column pass,
// on blocks shaped like decoded ones (sparse dequantised coefficients through
// the row pass) and on hostile ones: full-range words whose products wrap,
// columns that are flat below the first entry with a first entry large
// enough to wrap, fourth entries that wrap to zero when scaled, and entries
// at the int16 limits on both sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "jpeg/decoder.h"

using namespace jpeg_detail;

namespace {

constexpr int32_t kStride = 13;  // wider than a block, so stray writes show

void expect_same_columns(const int32_t (&block)[64], const char* what, int trial) {
  uint8_t fast[8 * kStride];
  uint8_t plain[8 * kStride];
  std::memset(fast, 0xA5, sizeof fast);
  std::memset(plain, 0xA5, sizeof plain);
  idct_columns(block, fast, kStride);
  idct_columns_plain(block, plain, kStride);
  ASSERT_EQ(0, std::memcmp(fast, plain, sizeof fast)) << what << ", trial " << trial;
}

TEST(JpegIdctColumns, VectorPassMatchesTheColumnLoop) {
  std::mt19937 rng(8);
  auto any = [&] { return static_cast<int32_t>(rng()); };
  auto in = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (int trial = 0; trial < 4000; ++trial) {
    int32_t block[64] = {};
    // Decoded-like: a DC and a few low-frequency AC terms, then the row pass.
    block[0] = in(-2048, 2047) * in(1, 255);
    for (int n = in(0, 12); n > 0; --n) block[in(1, 63)] = in(-1023, 1023) * in(1, 64);
    for (int r = 0; r < 8; ++r) idct_row(block + 8 * r);
    expect_same_columns(block, "decoded-like", trial);

    // Any words at all, and the extremes.
    for (int32_t& v : block) v = any();
    expect_same_columns(block, "full range", trial);
    for (int32_t& v : block) {
      const int32_t pick[] = {kMin, kMax, 0, -1, 1, kMin + 1, kMax - 1, 1 << 24, -(1 << 24)};
      v = pick[rng() % 9];
    }
    expect_same_columns(block, "extremes", trial);

    // Entries at and just beyond the int16 range, where the vector pass
    // changes its way of multiplying.
    for (int32_t& v : block) {
      const int32_t pick[] = {-32768, 32767, -32767, 32766, 0, 1, -1, in(-32768, 32767)};
      v = pick[rng() % 8];
    }
    expect_same_columns(block, "int16 edges", trial);
    block[rng() % 64] = rng() % 2 ? 32768 : -32769;
    expect_same_columns(block, "one entry past int16", trial);

    // Flat columns (only the first entry, or a fourth entry that is a
    // multiple of 2^24) beside full ones, first entries that wrap when scaled.
    std::memset(block, 0, sizeof block);
    for (int col = 0; col < 8; ++col) {
      block[col] = rng() % 2 ? any() : in(-40000, 40000);
      if (rng() % 3 == 0) block[32 + col] = static_cast<int32_t>((rng() % 256) << 24);
      if (rng() % 4 == 0) block[8 * in(1, 7) + col] = any();
    }
    expect_same_columns(block, "flat columns", trial);
  }
}

// Both passes at once, as the block decoder runs them, against the plain row
// and column loops: coefficients in the int16 range (the decoder's "small"
// blocks), among them ones whose row results leave that range so that the
// columns must take the general way, and blocks beyond it. Rows outside the
// mask must stay zero.
TEST(JpegIdctBlock, BothPassesMatchThePlainLoops) {
  std::mt19937 rng(64);
  auto in = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  int general = 0;  // small blocks whose row results do not fit in 16 bits
  for (int trial = 0; trial < 6000; ++trial) {
    const uint32_t rows = (rng() & 0xFFu) | 1u;
    int32_t block[64] = {};
    const int shape = trial % 4;
    for (int r = 0; r < 8; ++r) {
      if (!(rows & (1u << r))) continue;
      for (int k = 0; k < 8; ++k) {
        if (shape == 0) block[8 * r + k] = rng() % 3 ? 0 : in(-300, 300);          // decoded-like
        if (shape == 1) block[8 * r + k] = in(-32768, 32767);                      // int16, large
        if (shape == 2) block[8 * r + k] = rng() % 2 ? -32768 : 32767;             // int16 limits
        if (shape == 3) block[8 * r + k] = static_cast<int32_t>(rng()) >> in(0, 16);  // beyond
      }
    }
    block[0] = shape == 0 ? in(-1024, 1016) * in(1, 8) : block[0];
    bool small = true;
    for (int32_t v : block) small = small && v >= -32768 && v <= 32767;
    int32_t plain_block[64];
    std::memcpy(plain_block, block, sizeof block);
    idct_rows_plain(plain_block, rows);
    bool fits = true;
    for (int32_t v : plain_block) fits = fits && v >= -32768 && v <= 32767;
    if (small && !fits) ++general;
    uint8_t want[8 * kStride];
    uint8_t got[8 * kStride];
    std::memset(want, 0xA5, sizeof want);
    std::memset(got, 0xA5, sizeof got);
    idct_columns_plain(plain_block, want, kStride);
    idct_block(block, rows, small, got, kStride);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << "shape " << shape << ", trial " << trial;
    for (int r = 0; r < 8; ++r) {
      if (rows & (1u << r)) continue;
      for (int k = 0; k < 8; ++k) ASSERT_EQ(block[8 * r + k], 0) << "row " << r << ", trial " << trial;
    }
  }
  EXPECT_GT(general, 100);  // the general way was taken as well
}

}  // namespace
