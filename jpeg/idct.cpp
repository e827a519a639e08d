// The inverse DCT of one 8x8 block (ITU-T T.81 A.3.3), by the Chen-Wang
// fast algorithm in separable fixed point: the even and odd halves of each
// row or column, with the cosines as 11-bit constants W1..W7 (2048 x sqrt 2 x
// cos(k pi / 16)) and 1 / sqrt 2 as R2, joined by one butterfly. Rows are
// scaled by 2^11 and shifted by 8, columns shifted by 14 with the level shift
// of +128 and clipping. idct_row turns each row of block_coeffs into
// intermediate values in place, idct_column turns each column into 8 clipped
// samples written straight into a plane, and idct_flat is the shortcut for a
// block without AC coefficients: the one value both passes make of it.
//
// The block-wide forms give the same bytes with SSE2, in 32-bit lanes with
// the same wrapping arithmetic. idct_rows does the rows that hold
// coefficients, four rows to a vector when every coefficient fits in 16 bits
// (pairwise products by _mm_madd_epi16), else row by row. idct_columns does
// all eight columns, four to a vector, its weight products paired by
// _mm_madd_epi16 when every entry fits in 16 bits. idct_block does both for
// the block decoder, which knows whether the coefficients fit: the
// intermediate rows stay in registers on their way to the columns. Owns
// clip_to_byte as well.
//
// The transform is defined on signed 32-bit values whose sums and products
// wrap modulo 2^32. The arithmetic is therefore done in uint32_t, where
// wrapping is defined, and only the right shifts are done on the int32_t
// reading of the bits, where they round toward minus infinity.
#include <cstring>

#include "jpeg/decoder.h"
#include "sys/simd.h"

namespace jpeg_detail {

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
static_assert(W1 < 65536 && W2 < 65536 && W3 < 65536 && W5 < 65536 && W6 < 65536 &&
                  W7 < 65536 && R2 < 65536,
              "the vector products take constants below 2^16");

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

void idct_flat(int32_t dc, uint8_t* out, int32_t stride) {
  // The row pass makes every entry of row 0 dc * 8 (its shortcut), and each
  // column then takes the column shortcut on that value.
  const uint32_t d0 = u(dc) * 8;
  const uint8_t s = clip_to_byte(sra(d0 + 32, 6) + 128);
  const ptrdiff_t step = stride;
  for (int k = 0; k < 8; ++k) std::memset(out + k * step, s, 8);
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

#if TARVEL_SSE2
namespace {

// The low 32 bits of each lane times a constant k below 2^16, exact modulo
// 2^32 like the scalar uint32_t product: with the lane x = xh 2^16 + xl, the
// product is xl k + (xh k) 2^16, and _mm_mullo_epi16 gives the low halves of
// xl k and xh k in place while _mm_mulhi_epu16 against (k, 0) gives the high
// half of xl k, which is added one half up.
inline __m128i mul(__m128i x, uint32_t k) {
  const __m128i low = _mm_mullo_epi16(x, _mm_set1_epi16(static_cast<int16_t>(k)));
  const __m128i high = _mm_mulhi_epu16(x, _mm_set1_epi32(static_cast<int32_t>(k)));
  return _mm_add_epi32(low, _mm_slli_epi32(high, 16));
}

inline __m128i add(__m128i x, __m128i y) { return _mm_add_epi32(x, y); }
inline __m128i sub(__m128i x, __m128i y) { return _mm_sub_epi32(x, y); }
inline __m128i splat(int32_t v) { return _mm_set1_epi32(v); }

// combine on four lanes at once: the eight sums X0..X7, each still to be
// shifted by the pass.
inline void combine4(__m128i e0, __m128i e1, __m128i f2, __m128i f6, __m128i o1, __m128i o7,
                     __m128i o5, __m128i o3, __m128i x[8]) {
  const __m128i p = add(o1, o5);
  const __m128i q = sub(o1, o5);
  const __m128i s = add(o7, o3);
  const __m128i t = sub(o7, o3);
  const __m128i g0 = add(e0, f2);
  const __m128i g3 = sub(e0, f2);
  const __m128i g1 = add(e1, f6);
  const __m128i g2 = sub(e1, f6);
  const __m128i half = splat(128);
  const __m128i uu = _mm_srai_epi32(add(mul(add(q, t), R2), half), 8);
  const __m128i vv = _mm_srai_epi32(add(mul(sub(q, t), R2), half), 8);
  x[0] = add(g0, p);
  x[1] = add(g1, uu);
  x[2] = add(g2, vv);
  x[3] = add(g3, s);
  x[4] = sub(g3, s);
  x[5] = sub(g2, vv);
  x[6] = sub(g1, uu);
  x[7] = sub(g0, p);
}

// Four adjacent columns of any entries: lane j of x[k] is the value
// idct_column clips into out[k * stride] for column j.
void columns4(const int32_t* block, __m128i x[8]) {
  __m128i d[8];
  for (int j = 0; j < 8; ++j) {
    d[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * j));
  }
  const __m128i four = splat(4);
  const __m128i a = add(_mm_slli_epi32(d[0], 8), splat(8192));
  const __m128i b = _mm_slli_epi32(d[4], 8);
  const __m128i e0 = add(a, b);
  const __m128i e1 = sub(a, b);
  const __m128i f2 = _mm_srai_epi32(add(add(mul(d[2], W2), mul(d[6], W6)), four), 3);
  const __m128i f6 = _mm_srai_epi32(add(sub(mul(d[2], W6), mul(d[6], W2)), four), 3);
  const __m128i o1 = _mm_srai_epi32(add(add(mul(d[1], W1), mul(d[7], W7)), four), 3);
  const __m128i o7 = _mm_srai_epi32(add(sub(mul(d[1], W7), mul(d[7], W1)), four), 3);
  const __m128i o5 = _mm_srai_epi32(add(add(mul(d[5], W5), mul(d[3], W3)), four), 3);
  const __m128i o3 = _mm_srai_epi32(add(sub(mul(d[5], W3), mul(d[3], W5)), four), 3);
  __m128i r[8];
  combine4(e0, e1, f2, f6, o1, o7, o5, o3, r);
  const __m128i half = splat(128);
  // Columns whose entries below the first are all zero (d4 counting as zero
  // when d4 * 256 wraps to zero) take idct_column's shortcut, which differs
  // from the full path once d0 * 256 wraps.
  __m128i rest = _mm_or_si128(_mm_or_si128(d[1], d[2]), _mm_or_si128(d[3], d[5]));
  rest = _mm_or_si128(rest, _mm_or_si128(_mm_or_si128(d[6], d[7]), b));
  const __m128i flat = _mm_cmpeq_epi32(rest, _mm_setzero_si128());
  const __m128i dc = add(_mm_srai_epi32(add(d[0], splat(32)), 6), half);
  for (int k = 0; k < 8; ++k) {
    const __m128i full = add(_mm_srai_epi32(r[k], 14), half);
    x[k] = _mm_or_si128(_mm_and_si128(flat, dc), _mm_andnot_si128(flat, full));
  }
}

// All eight columns when every entry lies in the int16 range, from the rows
// of the block in registers (l[j]: row j, columns 0-3; r[j]: columns 4-7):
// as columns4 on each half, with each pair of weight products taken by one
// _mm_madd_epi16 of two rows' entries interleaved against the two weights.
// The products and their sums are exact in 32 bits in this range, so the
// lanes hold what columns4 gives.
void columns8_small(const __m128i l[8], const __m128i r[8], __m128i left[8], __m128i right[8]) {
  __m128i p[8];
  for (int j = 0; j < 8; ++j) p[j] = _mm_packs_epi32(l[j], r[j]);
  auto pair = [](int32_t a, int32_t b) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) |
                                               (static_cast<uint32_t>(a) & 0xFFFFu)));
  };
  const int32_t w1 = W1, w2 = W2, w3 = W3, w5 = W5, w6 = W6, w7 = W7;
  const __m128i k26 = pair(w2, w6), k62 = pair(w6, -w2);
  const __m128i k17 = pair(w1, w7), k71 = pair(w7, -w1);
  const __m128i k53 = pair(w5, w3), k35 = pair(w3, -w5);
  const __m128i four = splat(4);
  const __m128i pairs26[2] = {_mm_unpacklo_epi16(p[2], p[6]), _mm_unpackhi_epi16(p[2], p[6])};
  const __m128i pairs17[2] = {_mm_unpacklo_epi16(p[1], p[7]), _mm_unpackhi_epi16(p[1], p[7])};
  const __m128i pairs53[2] = {_mm_unpacklo_epi16(p[5], p[3]), _mm_unpackhi_epi16(p[5], p[3])};
  const __m128i half = splat(128);
  for (int h = 0; h < 2; ++h) {
    const __m128i* d = h ? r : l;
    auto product = [&](__m128i pairs, __m128i k) {
      return _mm_srai_epi32(add(_mm_madd_epi16(pairs, k), four), 3);
    };
    const __m128i a = add(_mm_slli_epi32(d[0], 8), splat(8192));
    const __m128i b = _mm_slli_epi32(d[4], 8);
    __m128i x[8];
    combine4(add(a, b), sub(a, b), product(pairs26[h], k26), product(pairs26[h], k62),
             product(pairs17[h], k17), product(pairs17[h], k71), product(pairs53[h], k53),
             product(pairs53[h], k35), x);
    // A column flat below its first entry needs no shortcut here: d0 * 256
    // cannot wrap in this range, and then the full way gives exactly
    // ((d0 + 32) >> 6) + 128, the shortcut's value.
    __m128i* const out = h ? right : left;
    for (int k = 0; k < 8; ++k) out[k] = add(_mm_srai_epi32(x[k], 14), half);
  }
}

// Writes the eight rows of samples that the column pass gives (left[k]:
// columns 0-3 of row k, right[k]: columns 4-7). Saturating to int16 and then
// to 0..255 clips exactly as clip_to_byte.
void store_samples(const __m128i left[8], const __m128i right[8], uint8_t* out, int32_t stride) {
  const ptrdiff_t step = stride;
  for (int k = 0; k < 8; ++k) {
    const __m128i words = _mm_packs_epi32(left[k], right[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k * step), _mm_packus_epi16(words, words));
  }
}

// The column pass of a block of any entries, written out.
void columns8_any(const int32_t* block, uint8_t* out, int32_t stride) {
  __m128i left[8], right[8];
  columns4(block, left);
  columns4(block + 4, right);
  store_samples(left, right, out, stride);
}

// The bits of each lane above the int16 range, ORed into `high`: zero
// exactly when every lane seen lies in -32768..32767.
inline void note_high(__m128i& high, __m128i x) {
  high = _mm_or_si128(high, _mm_srli_epi32(add(x, splat(0x8000)), 16));
}

inline bool all_zero(__m128i x) {
  return _mm_movemask_epi8(_mm_cmpeq_epi32(x, _mm_setzero_si128())) == 0xFFFF;
}

// True when every coefficient of the block lies in the int16 range; then the
// products and pairwise sums of the row pass are exact in 32 bits, so
// _mm_madd_epi16 gives the same bits as the wrapping arithmetic.
bool fits_int16(const int32_t* block) {
  __m128i high = _mm_setzero_si128();
  for (int i = 0; i < 16; ++i) {
    note_high(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 4 * i)));
  }
  return all_zero(high);
}

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
  const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

inline __m128i weights(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e, int16_t f,
                       int16_t g, int16_t h) {
  return _mm_setr_epi16(a, b, c, d, e, f, g, h);
}

// Four rows of int16-range coefficients, as idct_row does them one by one,
// into registers: left[r] is columns 0-3 of row r, right[r] columns 4-7.
// Returns the results' bits beyond the int16 range (see note_high). Each row
// gives (E0, E1, F2, F6) and (O1, O7, O5, O3) from pairwise products;
// transposed, the lanes are the rows for the butterfly, and the results are
// transposed back. A row of zeros gives zeros, and a row whose shortcut
// applies gives what the shortcut gives, since c0 * 2048 cannot wrap in this
// range.
inline __m128i rows4(const int32_t* rows, __m128i left[4], __m128i right[4]) {
  const int16_t w1 = W1, w2 = W2, w3 = W3, w5 = W5, w6 = W6, w7 = W7;
  const __m128i k_even = weights(2048, 2048, 2048, -2048, w2, w6, w6, static_cast<int16_t>(-w2));
  const __m128i k_odd1 = weights(w1, 0, w7, 0, 0, w5, 0, w3);
  const __m128i k_odd3 = weights(0, w7, 0, static_cast<int16_t>(-w1), w3, 0,
                                 static_cast<int16_t>(-w5), 0);
  const __m128i round = _mm_setr_epi32(128, 128, 0, 0);
  __m128i even[4];
  __m128i odd[4];
  for (int r = 0; r < 4; ++r) {
    const int32_t* row = rows + 8 * r;
    const __m128i w = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4)));
    // Pairs (c0, c4), (c1, c5), (c2, c6), (c3, c7).
    const __m128i pairs = _mm_unpacklo_epi16(w, _mm_srli_si128(w, 8));
    even[r] = add(_mm_madd_epi16(_mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 2, 0, 0)), k_even), round);
    odd[r] = add(_mm_madd_epi16(_mm_shuffle_epi32(pairs, _MM_SHUFFLE(1, 1, 1, 1)), k_odd1),
                 _mm_madd_epi16(_mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 3, 3, 3)), k_odd3));
  }
  __m128i e0 = even[0], e1 = even[1], f2 = even[2], f6 = even[3];
  transpose4(e0, e1, f2, f6);
  __m128i o1 = odd[0], o7 = odd[1], o5 = odd[2], o3 = odd[3];
  transpose4(o1, o7, o5, o3);
  __m128i x[8];
  combine4(e0, e1, f2, f6, o1, o7, o5, o3, x);
  for (__m128i& v : x) v = _mm_srai_epi32(v, 8);
  transpose4(x[0], x[1], x[2], x[3]);
  transpose4(x[4], x[5], x[6], x[7]);
  __m128i high = _mm_setzero_si128();
  for (int r = 0; r < 4; ++r) {
    left[r] = x[r];
    right[r] = x[4 + r];
    note_high(high, x[r]);
    note_high(high, x[4 + r]);
  }
  return high;
}

// rows4 in place.
void rows4_in_place(int32_t* rows) {
  __m128i left[4], right[4];
  (void)rows4(rows, left, right);
  for (int r = 0; r < 4; ++r) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + 8 * r), left[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + 8 * r + 4), right[r]);
  }
}

}  // namespace
#endif

void idct_rows(int32_t* block, uint32_t rows) {
#if TARVEL_SSE2
  if (fits_int16(block)) {
    if (rows & 0x0Fu) rows4_in_place(block);
    if (rows & 0xF0u) rows4_in_place(block + 32);
    return;
  }
#endif
  idct_rows_plain(block, rows);
}

void idct_rows_plain(int32_t* block, uint32_t rows) {
  for (int32_t row = 0; row < 8; ++row) {
    if (rows & (1u << row)) idct_row(block + 8 * row);
  }
}

void idct_columns(const int32_t* block, uint8_t* out, int32_t stride) {
#if TARVEL_SSE2
  if (!fits_int16(block)) return columns8_any(block, out, stride);
  __m128i l[8], r[8];
  for (int j = 0; j < 8; ++j) {
    l[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * j));
    r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * j + 4));
  }
  __m128i left[8], right[8];
  columns8_small(l, r, left, right);
  store_samples(left, right, out, stride);
#else
  idct_columns_plain(block, out, stride);
#endif
}

void idct_block(int32_t* block, uint32_t rows, bool small, uint8_t* out, int32_t stride) {
#if TARVEL_SSE2
  if (small) {
    // The row pass into registers, rows without coefficients as zeros; the
    // column pass takes them from there when they all fit in 16 bits.
    __m128i l[8], r[8];
    __m128i high = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
      if (rows & (0x0Fu << (4 * half))) {
        high = _mm_or_si128(high, rows4(block + 32 * half, l + 4 * half, r + 4 * half));
      } else {
        for (int k = 4 * half; k < 4 * half + 4; ++k) l[k] = r[k] = _mm_setzero_si128();
      }
    }
    if (!all_zero(high)) {
      for (int j = 0; j < 8; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * j), l[j]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * j + 4), r[j]);
      }
      return columns8_any(block, out, stride);
    }
    __m128i left[8], right[8];
    columns8_small(l, r, left, right);
    store_samples(left, right, out, stride);
    return;
  }
#else
  (void)small;
#endif
  idct_rows(block, rows);
  idct_columns(block, out, stride);
}

void idct_columns_plain(const int32_t* block, uint8_t* out, int32_t stride) {
  for (int32_t col = 0; col < 8; ++col) idct_column(block + col, out + col, stride);
}

}  // namespace jpeg_detail
