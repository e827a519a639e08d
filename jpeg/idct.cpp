// The inverse DCT of one 8x8 block, in separable fixed point: idct_row turns
// each row of block_coeffs into intermediate values in place, idct_column
// turns each column into 8 clipped samples written straight into a plane.
// Owns clip_to_byte as well, which upsampling and colour conversion share.
//
// The transform is defined on signed 32-bit values whose sums and products
// wrap modulo 2^32. The arithmetic is therefore done in uint32_t, where
// wrapping is defined, and only the right shifts are done on the int32_t
// reading of the bits, where they round toward minus infinity.
#include "jpeg/decoder.h"

static_assert((-8 >> 6) == -1, "right shift of a negative int32 must be arithmetic");
static_assert(static_cast<int32_t>(uint32_t{0xFFFFFFFF}) == -1,
              "uint32 to int32 must keep the two's complement bits");

namespace {

constexpr uint32_t W1 = 2841;  // 2048 x sqrt 2 x cos(1 pi / 16)
constexpr uint32_t W2 = 2676;  // 2048 x sqrt 2 x cos(2 pi / 16)
constexpr uint32_t W3 = 2408;  // 2048 x sqrt 2 x cos(3 pi / 16)
constexpr uint32_t W5 = 1609;  // 2048 x sqrt 2 x cos(5 pi / 16)
constexpr uint32_t W6 = 1108;  // 2048 x sqrt 2 x cos(6 pi / 16)
constexpr uint32_t W7 = 565;   // 2048 x sqrt 2 x cos(7 pi / 16)
constexpr uint32_t R2 = 181;   // 256 / sqrt 2

// Arithmetic right shift of the int32 value whose bits x holds.
inline int32_t sra(uint32_t x, int n) { return static_cast<int32_t>(x) >> n; }

inline uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// The butterfly that both passes end with: from the even half (E0, E1, F2,
// F6) and the odd half (O1, O7, O5, O3) the eight sums X0..X7, each still to
// be shifted by the pass.
struct Butterfly {
  uint32_t x[8];
};

inline Butterfly combine(uint32_t e0, uint32_t e1, uint32_t f2, uint32_t f6, uint32_t o1,
                         uint32_t o7, uint32_t o5, uint32_t o3) {
  const uint32_t p = o1 + o5;
  const uint32_t q = o1 - o5;
  const uint32_t s = o7 + o3;
  const uint32_t t = o7 - o3;
  const uint32_t g0 = e0 + f2;
  const uint32_t g3 = e0 - f2;
  const uint32_t g1 = e1 + f6;
  const uint32_t g2 = e1 - f6;
  const uint32_t uu = u(sra(R2 * (q + t) + 128, 8));
  const uint32_t vv = u(sra(R2 * (q - t) + 128, 8));
  return Butterfly{{g0 + p, g1 + uu, g2 + vv, g3 + s, g3 - s, g2 - vv, g1 - uu, g0 - p}};
}

}  // namespace

uint8_t clip_to_byte(int32_t value) {
  if (value < 0) return 0;
  if (value > 255) return 255;
  return static_cast<uint8_t>(value);
}

void idct_row(int32_t* row) {
  const uint32_t c0 = u(row[0]), c1 = u(row[1]), c2 = u(row[2]), c3 = u(row[3]);
  const uint32_t c4 = u(row[4]), c5 = u(row[5]), c6 = u(row[6]), c7 = u(row[7]);
  if ((c1 | c2 | c3 | c5 | c6 | c7 | (c4 * 2048)) == 0) {
    const int32_t dc = static_cast<int32_t>(c0 * 8);
    for (int i = 0; i < 8; ++i) row[i] = dc;
    return;
  }
  const uint32_t a = c0 * 2048 + 128;
  const uint32_t b = c4 * 2048;
  const Butterfly r = combine(a + b, a - b, W2 * c2 + W6 * c6, W6 * c2 - W2 * c6,
                              W1 * c1 + W7 * c7, W7 * c1 - W1 * c7, W5 * c5 + W3 * c3,
                              W3 * c5 - W5 * c3);
  for (int i = 0; i < 8; ++i) row[i] = sra(r.x[i], 8);
}

void idct_column(const int32_t* column, uint8_t* out, int32_t stride) {
  const uint32_t d0 = u(column[0]), d1 = u(column[8]), d2 = u(column[16]);
  const uint32_t d3 = u(column[24]), d4 = u(column[32]), d5 = u(column[40]);
  const uint32_t d6 = u(column[48]), d7 = u(column[56]);
  const ptrdiff_t step = stride;
  if ((d1 | d2 | d3 | d5 | d6 | d7 | (d4 * 256)) == 0) {
    const uint8_t s = clip_to_byte(sra(d0 + 32, 6) + 128);
    for (int k = 0; k < 8; ++k) out[k * step] = s;
    return;
  }
  const uint32_t a = d0 * 256 + 8192;
  const uint32_t b = d4 * 256;
  const Butterfly r = combine(
      a + b, a - b, u(sra(W2 * d2 + W6 * d6 + 4, 3)), u(sra(W6 * d2 - W2 * d6 + 4, 3)),
      u(sra(W1 * d1 + W7 * d7 + 4, 3)), u(sra(W7 * d1 - W1 * d7 + 4, 3)),
      u(sra(W5 * d5 + W3 * d3 + 4, 3)), u(sra(W3 * d5 - W5 * d3 + 4, 3)));
  for (int k = 0; k < 8; ++k) out[k * step] = clip_to_byte(sra(r.x[k], 14) + 128);
}
