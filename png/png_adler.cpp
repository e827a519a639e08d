// The two Adler-32 twins of png_adler.h. With s1 the sum of the bytes and s2
// the sum of the s1 after each byte, both modulo 65521, the value is
// s2 << 16 | s1 (RFC 1950, 8.2). The modulo is deferred while the sums
// cannot pass 32 bits: in the plain loop over blocks of at most 5552 bytes
// (the largest n with 255 n (n + 1) / 2 + (n + 1) 65520 below 2^32), in the
// vector loop over blocks of 4096 bytes (the bound of its 16-bit columns).
#include "png/png_adler.h"

#include "sys/simd.h"

namespace png_detail {

namespace {

constexpr uint32_t kBase = 65521;
constexpr size_t kPlainBlock = 5552;

}  // namespace

uint32_t adler32_update_plain(uint32_t adler, const uint8_t* p, size_t n) {
  if (p == nullptr) return kAdlerStart;
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  if (n == 1) {
    // One byte: one conditional subtraction each, as zlib does; from a start
    // value with reduced halves this is the full modulo, and from one whose
    // s2 half is not reduced it leaves what zlib leaves.
    s1 += p[0];
    if (s1 >= kBase) s1 -= kBase;
    s2 += s1;
    if (s2 >= kBase) s2 -= kBase;
    return s2 << 16 | s1;
  }
  do {
    const size_t block = n < kPlainBlock ? n : kPlainBlock;
    for (size_t i = 0; i < block; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    p += block;
    n -= block;
    s1 %= kBase;
    s2 %= kBase;
  } while (n > 0);
  return s2 << 16 | s1;
}

#if TARVEL_SSE2
namespace {

// 32 bytes a step, as two vectors: A, the bytes 0..15, and B, 16..31. Over a
// block of k steps from (s1, s2), with S_j the sum of the bytes of the steps
// before step j and b_i the step's byte i:
//   s1' = s1 + S_k
//   s2' = s2 + 32 k s1 + 32 (S_0 + ... + S_(k-1)) + sum over steps of
//         (32 - i) b_i
// S_j comes from _mm_sad_epu8 (the byte sum of each 8-byte half, in 32-bit
// lanes 0 and 2). The weighted sum is kept per byte position: the even
// and the odd bytes of A and of B go into 16-bit column sums, and only at
// the block's end are the columns weighted (_mm_madd_epi16) and added. A
// column takes at most 128 x 255 = 32640, within madd's signed 16 bits,
// which bounds the block at 128 steps; its s2 stays below 2^32 even from
// unreduced halves (65535 + 4096 x 65535 + 255 x 4096 x 4097 / 2).
constexpr size_t kStep = 32;
constexpr size_t kVectorBlock = 128 * kStep;

inline uint32_t sum_lanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

}  // namespace
#endif

uint32_t adler32_update(uint32_t adler, const uint8_t* p, size_t n) {
#if TARVEL_SSE2
  if (p != nullptr && n >= kStep) {
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0x00FF);
    // The weights 32 - i of the columns: A's even bytes 0, 2, .., 14 and
    // odd bytes 1, 3, .., 15, then B's (bytes 16..31).
    const __m128i w_even_a = _mm_setr_epi16(32, 30, 28, 26, 24, 22, 20, 18);
    const __m128i w_odd_a = _mm_setr_epi16(31, 29, 27, 25, 23, 21, 19, 17);
    const __m128i w_even_b = _mm_setr_epi16(16, 14, 12, 10, 8, 6, 4, 2);
    const __m128i w_odd_b = _mm_setr_epi16(15, 13, 11, 9, 7, 5, 3, 1);
    while (n >= kStep) {
      const size_t steps = (n < kVectorBlock ? n : kVectorBlock) / kStep;
      __m128i sums = zero;    // S_j
      __m128i prefix = zero;  // S_0 + .. + S_(j-1)
      __m128i even_a = zero, odd_a = zero, even_b = zero, odd_b = zero;
      for (size_t j = 0; j < steps; ++j) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        p += kStep;
        prefix = _mm_add_epi32(prefix, sums);
        sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
        even_a = _mm_add_epi16(even_a, _mm_and_si128(a, low));
        odd_a = _mm_add_epi16(odd_a, _mm_srli_epi16(a, 8));
        even_b = _mm_add_epi16(even_b, _mm_and_si128(b, low));
        odd_b = _mm_add_epi16(odd_b, _mm_srli_epi16(b, 8));
      }
      const size_t bytes = steps * kStep;
      n -= bytes;
      const __m128i weighted =
          _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(even_a, w_even_a), _mm_madd_epi16(odd_a, w_odd_a)),
                        _mm_add_epi32(_mm_madd_epi16(even_b, w_even_b), _mm_madd_epi16(odd_b, w_odd_b)));
      s2 += s1 * static_cast<uint32_t>(bytes) + (sum_lanes(prefix) << 5) + sum_lanes(weighted);
      s1 += sum_lanes(sums);
      s1 %= kBase;
      s2 %= kBase;
    }
    // The last 0..31 bytes by the plain loop (with none, the value as it is).
    return adler32_update_plain(s2 << 16 | s1, p, n);
  }
#endif
  return adler32_update_plain(adler, p, n);
}

}  // namespace png_detail
