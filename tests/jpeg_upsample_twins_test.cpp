// The vector forms of the last stage against their plain twins: the 2x
// filter across a row, one row of the vertical filter for every weight set
// the decoder uses, and YCbCr to RGBA, on random samples and on the extremes
// that push the 16-bit lane sums to their ends, at widths around every
// vector step and chunk boundary. Guard bytes past the outputs catch stray
// stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "jpeg/decoder.h"

using namespace jpeg_detail;

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr int32_t kSlack = 32;  // guard bytes after every output

// Rows of samples: random, then the patterns whose taps sum to the ends.
std::vector<uint8_t> samples(std::mt19937& rng, int32_t n, int pattern) {
  std::vector<uint8_t> s(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    switch (pattern) {
      case 0: s[i] = static_cast<uint8_t>(rng()); break;
      case 1: s[i] = i % 2 ? 255 : 0; break;
      case 2: s[i] = (i / 2) % 2 ? 255 : 0; break;
      case 3: s[i] = 255; break;
      case 4: s[i] = 0; break;
      default: s[i] = rng() % 2 ? 255 : 0; break;
    }
  }
  return s;
}
constexpr int kPatterns = 6;

TEST(JpegUpsampleTwins, RowDoublingMatchesThePlainLoop) {
  std::mt19937 rng(3);
  for (int32_t n = 3; n <= 80; ++n) {
    for (int pattern = 0; pattern < kPatterns; ++pattern) {
      const std::vector<uint8_t> s = samples(rng, n, pattern);
      std::vector<uint8_t> fast(2 * n + kSlack, kGuard), plain(2 * n + kSlack, kGuard);
      upsample_row(s.data(), n, fast.data());
      upsample_row_plain(s.data(), n, plain.data());
      ASSERT_EQ(fast, plain) << "n " << n << ", pattern " << pattern;
      for (int32_t k = 2 * n; k < 2 * n + kSlack; ++k) ASSERT_EQ(plain[k], kGuard) << n;
    }
  }
}

TEST(JpegUpsampleTwins, VerticalTapsMatchThePlainLoop) {
  // Every weight set the vertical pass uses, in 128ths.
  const int32_t kWeights[][4] = {{139, -11, 0, 0}, {104, 27, -3, 0}, {28, 109, -9, 0},
                                 {-9, 111, 29, -3}, {-3, 29, 111, -9}};
  std::mt19937 rng(5);
  for (const auto& w : kWeights) {
    for (int32_t width = 1; width <= 70; ++width) {
      for (int pattern = 0; pattern < kPatterns; ++pattern) {
        // Neighbouring rows of opposite extremes make the largest sums.
        const std::vector<uint8_t> a = samples(rng, width, pattern);
        std::vector<uint8_t> b = samples(rng, width, pattern);
        for (uint8_t& v : b) v = static_cast<uint8_t>(255 - v);
        const std::vector<uint8_t> c = samples(rng, width, pattern);
        std::vector<uint8_t> e = samples(rng, width, pattern == 0 ? 0 : 5);
        std::vector<uint8_t> fast(width + kSlack, kGuard), plain(width + kSlack, kGuard);
        upsample_taps(a.data(), b.data(), c.data(), e.data(), w[0], w[1], w[2], w[3], width,
                      fast.data());
        upsample_taps_plain(a.data(), b.data(), c.data(), e.data(), w[0], w[1], w[2], w[3], width,
                            plain.data());
        ASSERT_EQ(fast, plain) << "weights " << w[0] << ", width " << width << ", pattern "
                               << pattern;
        for (int32_t k = width; k < width + kSlack; ++k) ASSERT_EQ(plain[k], kGuard) << width;
      }
    }
  }
}

TEST(JpegUpsampleTwins, ColourConversionMatchesThePlainLoop) {
  std::mt19937 rng(7);
  std::vector<int32_t> widths;
  for (int32_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (int32_t w : {238, 239, 240, 254, 255, 256, 257, 258, 273, 511, 512, 513, 530, 1000}) {
    widths.push_back(w);
  }
  for (int32_t width : widths) {
    for (int pattern = 0; pattern < kPatterns; ++pattern) {
      const std::vector<uint8_t> y = samples(rng, width, pattern);
      const std::vector<uint8_t> cb = samples(rng, width, pattern == 0 ? 0 : 5);
      std::vector<uint8_t> cr = samples(rng, width, pattern);
      if (pattern % 2) {
        for (uint8_t& v : cr) v = static_cast<uint8_t>(255 - v);
      }
      const size_t size = 4 * static_cast<size_t>(width);
      std::vector<uint8_t> fast(size + kSlack, kGuard), plain(size + kSlack, kGuard);
      ycc_to_rgba_row(y.data(), cb.data(), cr.data(), width, fast.data());
      ycc_to_rgba_row_plain(y.data(), cb.data(), cr.data(), width, plain.data());
      ASSERT_EQ(fast, plain) << "width " << width << ", pattern " << pattern;
      for (size_t k = size; k < size + kSlack; ++k) ASSERT_EQ(plain[k], kGuard) << width;
    }
  }
}

}  // namespace
