// The block-wide row pass against idct_row on each marked row, on blocks whose
// coefficients sit at and around the 16-bit limits (the vector path's edge),
// on blocks with one value just beyond them, on full-range words whose
// products wrap, and on rows that take idct_row's shortcut.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "jpeg/decoder.h"

using namespace jpeg_detail;

namespace {

void expect_same_rows(const int32_t (&block)[64], uint32_t rows, const char* what, int trial) {
  int32_t fast[64];
  int32_t plain[64];
  std::memcpy(fast, block, sizeof block);
  std::memcpy(plain, block, sizeof block);
  idct_rows(fast, rows);
  idct_rows_plain(plain, rows);
  ASSERT_EQ(0, std::memcmp(fast, plain, sizeof fast)) << what << ", trial " << trial;
}

TEST(JpegIdctRows, VectorPassMatchesTheRowLoop) {
  std::mt19937 rng(16);
  auto in = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t edges[] = {-32768, 32767, -32767, 32766, 0, 1, -1, -32769, 32768};
  for (int trial = 0; trial < 4000; ++trial) {
    // Only the marked rows hold coefficients; the others are zero, as in a
    // decoded block.
    const uint32_t rows = rng() & 0xFFu;
    int32_t block[64] = {};
    auto mark = [&](auto value) {
      std::memset(block, 0, sizeof block);
      for (int r = 0; r < 8; ++r)
        if (rows & (1u << r))
          for (int k = 0; k < 8; ++k) block[8 * r + k] = value(r, k);
    };

    mark([&](int, int) { return in(-32768, 32767); });
    expect_same_rows(block, rows, "16-bit range", trial);
    mark([&](int, int) { return edges[rng() % 7]; });
    expect_same_rows(block, rows, "16-bit limits", trial);
    mark([&](int, int) { return edges[rng() % 9]; });
    expect_same_rows(block, rows, "limits and one beyond", trial);
    mark([&](int, int) { return static_cast<int32_t>(rng()); });
    expect_same_rows(block, rows, "full range", trial);
    mark([&](int, int k) {
      const int32_t wide[] = {kMin, kMax, 0, 1 << 21, -(1 << 21)};
      const int32_t narrow[] = {-32768, 32767, 0, 1, -1};
      if (k != 0 && k != 4) return 0;
      const size_t i = rng() % 5;
      return trial % 2 ? wide[i] : narrow[i];
    });
    expect_same_rows(block, rows, "shortcut rows", trial);
  }
}

}  // namespace
