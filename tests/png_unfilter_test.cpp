// The row unfiltering's whole-pixel paths against the plain byte loop: random
// rows of every filter type, both pixel sizes, odd widths down to one pixel,
// with and without a row above, in full-range bytes and in bytes drawn from a
// few values near the ends so that the Paeth predictor's ties come up often;
// and two Paeth rows unfiltered side by side against the plain loop on one,
// then the other.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "png/png_internal.h"

namespace {

// Every case of rows both tests take: both pixel sizes, odd widths down to
// one pixel, full-range bytes and edgy ones, eight random trials each; `rows`
// rows of n bytes handed to `check` with what names the case.
template <typename Check>
void each_case(uint32_t seed, int rows, Check check) {
  std::mt19937 rng(seed);
  constexpr uint8_t kEdgy[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
  for (const uint32_t bpp : {3u, 4u}) {
    for (const uint32_t width : {1u, 2u, 3u, 5u, 17u, 64u, 333u}) {
      const uint64_t n = uint64_t{width} * bpp;
      for (int edgy = 0; edgy < 2; ++edgy) {
        for (int trial = 0; trial < 8; ++trial) {
          std::vector<std::vector<uint8_t>> r(static_cast<size_t>(rows), std::vector<uint8_t>(n));
          for (auto& row : r) {
            for (auto& b : row) {
              b = edgy != 0 ? kEdgy[rng() % sizeof kEdgy] : static_cast<uint8_t>(rng());
            }
          }
          check(r, n, bpp, "bpp " + std::to_string(bpp) + " width " + std::to_string(width));
        }
      }
    }
  }
}

TEST(PngUnfilter, FastPathsMatchThePlainLoop) {
  each_case(20261216, 2, [](const std::vector<std::vector<uint8_t>>& r, uint64_t n, uint32_t bpp,
                            const std::string& what) {
    const std::vector<uint8_t>& prev = r[0];
    const std::vector<uint8_t>& row = r[1];
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      for (const bool top : {false, true}) {
        std::vector<uint8_t> fast = row, plain = row;
        const uint8_t* above = top ? nullptr : prev.data();
        png_detail::unfilter_row(filter, fast.data(), above, n, bpp);
        png_detail::unfilter_row_plain(filter, plain.data(), above, n, bpp);
        ASSERT_EQ(fast, plain) << "filter " << int{filter} << " " << what
                               << (top ? " top row" : "");
      }
    }
  });
}

TEST(PngUnfilter, TwoPaethRowsSideBySideMatchThePlainLoopRowByRow) {
  each_case(20261218, 3, [](const std::vector<std::vector<uint8_t>>& r, uint64_t n, uint32_t bpp,
                            const std::string& what) {
    const std::vector<uint8_t>& prev = r[0];
    std::vector<uint8_t> upper = r[1], lower = r[2];
    std::vector<uint8_t> fast_upper = upper, fast_lower = lower;
    png_detail::unfilter_paeth_pair(fast_upper.data(), fast_lower.data(), prev.data(), n, bpp);
    png_detail::unfilter_row_plain(4, upper.data(), prev.data(), n, bpp);
    png_detail::unfilter_row_plain(4, lower.data(), upper.data(), n, bpp);
    ASSERT_EQ(fast_upper, upper) << what << ": the upper row";
    ASSERT_EQ(fast_lower, lower) << what << ": the lower row";
  });
}

}  // namespace
