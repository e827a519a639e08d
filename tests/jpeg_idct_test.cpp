// The inverse DCT: worked examples of both passes (among them the ones whose
// products wrap modulo 2^32), DC-only blocks, agreement with a floating-point
// transform, and that a block transform writes its 64 plane bytes and no other.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "jpeg/decoder.h"

using namespace jpeg_detail;

namespace {

using Row = std::array<int32_t, 8>;

// The whole transform in its plain form, the twin the block decoder's
// paths (idct_flat, idct_block and their vector passes) must match: every
// row, then every column into the plane at out.
void transform_block(int32_t* block, uint8_t* out, int32_t stride) {
  for (int r = 0; r < 8; ++r) idct_row(block + 8 * r);
  for (int j = 0; j < 8; ++j) idct_column(block + j, out + j, stride);
}

TEST(JpegIdct, ClipToByte) {
  const struct {
    int32_t in;
    uint8_t out;
  } cases[] = {{INT32_MIN, 0}, {-1, 0}, {0, 0}, {1, 1}, {128, 128}, {255, 255}, {256, 255}, {INT32_MAX, 255}};
  for (const auto& c : cases) EXPECT_EQ(clip_to_byte(c.in), c.out) << c.in;
}

TEST(JpegIdct, RowPassExamples) {
  const struct {
    const char* name;
    Row in;
    Row out;
  } cases[] = {
      {"full row, results not clipped", {100, 20, -30, 5, 0, 7, -3, 1}, {789, 795, 994, 1194, 1059, 803, 608, 158}},
      {"c4 = 1 takes the full path", {0, 0, 0, 0, 1, 0, 0, 0}, {8, -8, -8, 8, 8, -8, -8, 8}},
      {"c1 = 1", {0, 1, 0, 0, 0, 0, 0, 0}, {11, 9, 6, 2, -2, -6, -9, -11}},
      {"c0 x 2048 wraps to zero", {2097152, 7, 0, 0, 0, 0, 0, 0}, {78, 66, 44, 15, -15, -44, -66, -78}},
      {"c4 x 2048 wraps to zero: shortcut", {3, 0, 0, 0, 2097152, 0, 0, 0}, {24, 24, 24, 24, 24, 24, 24, 24}},
      {"DC only", {-5, 0, 0, 0, 0, 0, 0, 0}, {-40, -40, -40, -40, -40, -40, -40, -40}},
  };
  for (const auto& c : cases) {
    // The row sits in the middle of a block: its neighbours must not change.
    int32_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = 1000 + i;
    std::memcpy(block + 24, c.in.data(), sizeof c.in);
    idct_row(block + 24);
    Row got;
    std::memcpy(got.data(), block + 24, sizeof got);
    EXPECT_EQ(got, c.out) << c.name;
    for (int i = 0; i < 64; ++i) {
      if (i < 24 || i >= 32) {
        EXPECT_EQ(block[i], 1000 + i) << c.name << " element " << i;
      }
    }
  }
}

TEST(JpegIdct, ColumnPassExample) {
  int32_t block[64];
  for (int i = 0; i < 64; ++i) block[i] = 7777;
  const Row d = {800, -50, 30, 0, 12, 0, -7, 3};
  for (int k = 0; k < 8; ++k) block[8 * k + 5] = d[k];
  int32_t before[64];
  std::memcpy(before, block, sizeof block);
  uint8_t plane[8 * 11];
  std::memset(plane, 0xA5, sizeof plane);
  idct_column(block + 5, plane + 5, 11);
  const uint8_t want[8] = {140, 140, 139, 140, 140, 140, 142, 142};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(plane[k * 11 + 5], want[k]) << "row " << k;
  EXPECT_EQ(std::memcmp(before, block, sizeof block), 0) << "the column pass changed the block";
}

TEST(JpegIdct, DcOnlyBlocks) {
  const struct {
    int32_t dc;
    uint8_t sample;
  } cases[] = {{0, 128}, {80, 138}, {-4, 128}, {-5, 127}, {1016, 255}, {-1024, 0}};
  for (const auto& c : cases) {
    int32_t block[64] = {};
    block[0] = c.dc;
    uint8_t plane[64];
    std::memset(plane, 0x5A, sizeof plane);
    transform_block(block, plane, 8);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(plane[i], c.sample) << "D = " << c.dc << ", sample " << i;
  }
}

// The flat-block shortcut against the passes it stands for (the plain twins
// and the vector forms): DC values across the whole int32 range, those where
// dc * 8 or the rounding wraps among them, into a plane with a margin that
// must stay untouched.
TEST(JpegIdct, FlatBlockShortcutMatchesBothPasses) {
  std::vector<int32_t> values = {0, 1, -1, 80, -4, -5, 1016, 1017, -1024, -1025, 32767, -32768,
                                 32768, -32769, INT32_MAX, INT32_MIN, INT32_MAX / 8,
                                 INT32_MAX / 8 + 1, INT32_MIN / 8, INT32_MIN / 8 - 1,
                                 (1 << 28) - 4, -(1 << 28) - 5};
  std::mt19937 rng(8);
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int32_t>(rng()));
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<int32_t>(rng() % 4096) - 2048);
  int wrong = 0;
  for (int32_t dc : values) {
    uint8_t flat[12 * 10], plain[12 * 10], vector[12 * 10];
    std::memset(flat, 0x5A, sizeof flat);
    std::memset(plain, 0x5A, sizeof plain);
    std::memset(vector, 0x5A, sizeof vector);
    idct_flat(dc, flat + 12 + 2, 12);
    int32_t block[64] = {};
    block[0] = dc;
    idct_rows_plain(block, 1);
    idct_columns_plain(block, plain + 12 + 2, 12);
    int32_t again[64] = {};
    again[0] = dc;
    idct_rows(again, 1);
    idct_columns(again, vector + 12 + 2, 12);
    if ((std::memcmp(flat, plain, sizeof flat) != 0 || std::memcmp(flat, vector, sizeof flat) != 0) &&
        ++wrong <= 5) {
      ADD_FAILURE() << "DC " << dc;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Within one level of the exact transform (plus 128, clipped) for blocks of
// coefficients in the range real files produce.
TEST(JpegIdct, AgreesWithExactTransform) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int32_t> dc(-1024, 1016);
  std::uniform_int_distribution<int32_t> ac(-300, 300);
  std::uniform_int_distribution<int32_t> pick(0, 3);
  const double pi = std::acos(-1.0);
  double worst = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    int32_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = i == 0 ? dc(rng) : (pick(rng) == 0 ? ac(rng) : 0);
    double exact[64];
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        double sum = 0;
        for (int v = 0; v < 8; ++v) {
          for (int u = 0; u < 8; ++u) {
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
            sum += cu * cv * block[8 * v + u] * std::cos((2 * x + 1) * u * pi / 16) *
                   std::cos((2 * y + 1) * v * pi / 16);
          }
        }
        exact[8 * y + x] = std::min(255.0, std::max(0.0, sum / 4 + 128));
      }
    }
    uint8_t plane[64];
    transform_block(block, plane, 8);
    for (int i = 0; i < 64; ++i) {
      worst = std::max(worst, std::fabs(plane[i] - exact[i]));
    }
  }
  EXPECT_LE(worst, 1.0);
}

// A transform writes exactly its 8 x 8 square, whatever the stride and place.
TEST(JpegIdct, WritesOnlyItsSquare) {
  const int32_t strides[] = {8, 9, 13, 24, 333};
  for (int32_t stride : strides) {
    // Two block rows of the plane, guard rows above and below.
    const int32_t rows = 20;
    std::vector<uint8_t> plane(static_cast<size_t>(stride) * rows, 0xEE);
    const int32_t top = 6;
    const int32_t left = stride - 8;  // the block ends at the row's last byte
    int32_t block[64] = {};
    block[0] = 300;
    block[1] = -90;
    block[9] = 40;
    block[63] = 25;
    int32_t tight_block[64];
    std::memcpy(tight_block, block, sizeof block);
    uint8_t tight[64];
    transform_block(tight_block, tight, 8);

    transform_block(block, plane.data() + top * stride + left, stride);
    for (int32_t y = 0; y < rows; ++y) {
      for (int32_t x = 0; x < stride; ++x) {
        const uint8_t got = plane[static_cast<size_t>(y) * stride + x];
        const bool inside = y >= top && y < top + 8 && x >= left && x < left + 8;
        if (inside) {
          ASSERT_EQ(got, tight[(y - top) * 8 + (x - left)]) << "stride " << stride;
        } else {
          ASSERT_EQ(got, 0xEE) << "stride " << stride << " wrote at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
