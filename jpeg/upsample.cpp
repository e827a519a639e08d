// Upsampling and colour conversion, band by band, and the buffers they work
// in. A colour image is never held as whole planes: the scan decodes one MCU
// row (a band) at a time into a ring of two bands per component, and after
// each band convert_band_rows turns every image row that the decoded rows
// allow into RGBA bytes (alpha 255) in the output, then tells the listener
// jpeg_decode was given (if any) how many rows from the top are now final,
// so that its caller may use them while the scan goes on. A component smaller than
// the image is doubled, across and then down, by a 4-tap 2x interpolation
// in 128ths until it covers the image; each doubling is a stage that makes
// its output rows when they are first asked for and keeps the last
// kJpegStageRows of them, so a doubling down reads its four input rows from
// the stage before (or the ring) without any plane existing. The rows, the
// edge rows and the order of the doublings are those of doubling whole
// planes, so every output byte is the same. A grey image keeps its whole
// plane, which is packed so that its rows follow each other without gaps.
//
// Every buffer is allocated with the frame (sizes in 64 bits): per component
// the ring with its stage rows, and for colour the RGBA output. The only
// failure is an allocation that cannot be had.
//
// The row operations have a plain loop each and, where the machine has SSE2,
// a fast path that gives the same bytes sixteen samples at a time in 16-bit
// lanes. The filter and the conversion are integer only.
#include <cstring>

#include "jpeg/decoder.h"
#include "sys/simd.h"

namespace jpeg_detail {

namespace {

// Same clamp as clip_to_byte, kept inline so that the row loops vectorise.
inline uint8_t clamp_sample(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The 2x interpolation's weights in 128ths, written once for both
// directions. Output 2j+1 of n samples takes samples j-1 to j+2 with kOdd
// and output 2j+2 the same samples with kEven; the three outputs at either
// edge take the edge sample and the next ones, from the edge inwards (the
// last output mirrors the first).
struct Taps {
  int32_t w0, w1, w2, w3;
};
constexpr Taps kEdge0 = {139, -11, 0, 0};  // outputs 0 and 2n-1
constexpr Taps kEdge1 = {104, 27, -3, 0};  // outputs 1 and 2n-2
constexpr Taps kEdge2 = {28, 109, -9, 0};  // outputs 2 and 2n-3
constexpr Taps kOdd = {-9, 111, 29, -3};
constexpr Taps kEven = {-3, 29, 111, -9};

// One output sample: (w0 a + w1 b + w2 c + w3 e + 64) >> 7, clamped.
inline uint8_t tap(const Taps& t, int32_t a, int32_t b, int32_t c = 0, int32_t e = 0) {
  return clamp_sample((t.w0 * a + t.w1 * b + t.w2 * c + t.w3 * e + 64) >> 7);
}

#if TARVEL_SSE2
// The filter on eight samples per tap in 16-bit lanes, as clamp_sample of
// (w0 a + w1 b + w2 c + w3 e + 64) >> 7. For every weight set used here the
// sum plus 64 lies in -2996..35764, so with 3072 (24 x 128) added it lies in
// 0..65535: the 16-bit wrapping arithmetic gives it exactly, its logical
// shift is the floor of the sum / 128 plus 24, and the saturating subtraction
// of 24 and the later unsigned pack clamp it to 0..255.
inline __m128i filter16(__m128i a, __m128i b, __m128i c, __m128i e, const Taps& t) {
  auto weight = [](int32_t w) { return _mm_set1_epi16(static_cast<int16_t>(w)); };
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, weight(t.w0)), _mm_mullo_epi16(b, weight(t.w1)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(c, weight(t.w2)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(e, weight(t.w3)));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(64 + 3072));
  return _mm_subs_epu16(_mm_srli_epi16(sum, 7), _mm_set1_epi16(24));
}
#endif

// Doubles one row of n >= 3 samples into 2n outputs: the edge outputs and
// those past the last whole vector by the plain formula.
void filter_row(const uint8_t* s, int32_t n, uint8_t* o, bool vector) {
  o[0] = tap(kEdge0, s[0], s[1]);
  o[1] = tap(kEdge1, s[0], s[1], s[2]);
  o[2] = tap(kEdge2, s[0], s[1], s[2]);
  int32_t j = 1;
#if TARVEL_SSE2
  // Eight input positions at a time, the odd and the even outputs as two
  // vectors of 16-bit sums that are then interleaved (see filter16).
  if (vector) {
    for (; j + 7 <= n - 3; j += 8) {
      const __m128i zero = _mm_setzero_si128();
      auto load = [&](int32_t k) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k)), zero);
      };
      const __m128i a = load(j - 1), b = load(j), c = load(j + 1), e = load(j + 2);
      const __m128i odd = filter16(a, b, c, e, kOdd);
      const __m128i even = filter16(a, b, c, e, kEven);
      const __m128i both = _mm_packus_epi16(odd, even);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * j + 1),
                       _mm_unpacklo_epi8(both, _mm_srli_si128(both, 8)));
    }
  }
#else
  (void)vector;
#endif
  for (; j <= n - 3; ++j) {
    const int32_t a = s[j - 1], b = s[j], c = s[j + 1], e = s[j + 2];
    o[2 * j + 1] = tap(kOdd, a, b, c, e);
    o[2 * j + 2] = tap(kEven, a, b, c, e);
  }
  o[2 * n - 3] = tap(kEdge2, s[n - 1], s[n - 2], s[n - 3]);
  o[2 * n - 2] = tap(kEdge1, s[n - 1], s[n - 2], s[n - 3]);
  o[2 * n - 1] = tap(kEdge0, s[n - 1], s[n - 2]);
}

void filter_rows(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                 int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t width, uint8_t* o,
                 bool vector) {
  const Taps t = {w0, w1, w2, w3};
  int32_t x = 0;
#if TARVEL_SSE2
  if (vector) {
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
      auto load = [&](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      };
      const __m128i va = load(a), vb = load(b), vc = load(c), ve = load(e);
      const __m128i lo = filter16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero),
                                  _mm_unpacklo_epi8(vc, zero), _mm_unpacklo_epi8(ve, zero), t);
      const __m128i hi = filter16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero),
                                  _mm_unpackhi_epi8(vc, zero), _mm_unpackhi_epi8(ve, zero), t);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(lo, hi));
    }
  }
#else
  (void)vector;
#endif
  for (; x < width; ++x) o[x] = tap(t, a[x], b[x], c[x], e[x]);
}

void convert_pixels(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                    uint8_t* rgba, bool vector) {
  int32_t x = 0;
#if TARVEL_SSE2
  // Sixteen pixels at a time in 16-bit lanes. Each factor is split into a
  // multiple of 256, whose share of the sum the shift takes whole, and a
  // remainder small enough that the remainder's product plus 128 fits in
  // 16 bits: 359 = 256 + 103, 88 d + 183 e = 256 e - (73 e - 88 d) and
  // 454 = 512 - 58. The shifted sums are the same integers, and the
  // unsigned pack clamps them as clamp_sample does. The channels are then
  // interleaved with a byte of 255 into sixteen RGBA pixels.
  if (vector) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i opaque = _mm_set1_epi8(-1);
    for (; x + 16 <= width; x += 16) {
      auto load = [&](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      };
      const __m128i vy = load(y), vb = load(cb), vr = load(cr);
      __m128i out_r[2], out_g[2], out_b[2];
      for (int half = 0; half < 2; ++half) {
        const __m128i luma = half ? _mm_unpackhi_epi8(vy, zero) : _mm_unpacklo_epi8(vy, zero);
        const __m128i bd =
            _mm_sub_epi16(half ? _mm_unpackhi_epi8(vb, zero) : _mm_unpacklo_epi8(vb, zero), bias);
        const __m128i rd =
            _mm_sub_epi16(half ? _mm_unpackhi_epi8(vr, zero) : _mm_unpacklo_epi8(vr, zero), bias);
        const __m128i r_frac =
            _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(rd, _mm_set1_epi16(103)), bias), 8);
        const __m128i g_frac = _mm_srai_epi16(
            _mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(rd, _mm_set1_epi16(73)),
                                        _mm_mullo_epi16(bd, _mm_set1_epi16(88))),
                          bias),
            8);
        const __m128i b_frac =
            _mm_srai_epi16(_mm_sub_epi16(bias, _mm_mullo_epi16(bd, _mm_set1_epi16(58))), 8);
        out_r[half] = _mm_add_epi16(_mm_add_epi16(luma, rd), r_frac);
        out_g[half] = _mm_add_epi16(_mm_sub_epi16(luma, rd), g_frac);
        out_b[half] = _mm_add_epi16(_mm_add_epi16(luma, _mm_add_epi16(bd, bd)), b_frac);
      }
      const __m128i r = _mm_packus_epi16(out_r[0], out_r[1]);
      const __m128i g = _mm_packus_epi16(out_g[0], out_g[1]);
      const __m128i b = _mm_packus_epi16(out_b[0], out_b[1]);
      const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
      const __m128i ba_lo = _mm_unpacklo_epi8(b, opaque), ba_hi = _mm_unpackhi_epi8(b, opaque);
      __m128i* const out = reinterpret_cast<__m128i*>(rgba + 4 * static_cast<ptrdiff_t>(x));
      _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(rg_lo, ba_lo));
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
    }
  }
#else
  (void)vector;
#endif
  for (; x < width; ++x) {
    const int32_t luma = y[x] * 256 + 128;
    const int32_t blue_diff = cb[x] - 128;
    const int32_t red_diff = cr[x] - 128;
    uint8_t* const px = rgba + 4 * static_cast<ptrdiff_t>(x);
    px[0] = clamp_sample((luma + 359 * red_diff) >> 8);
    px[1] = clamp_sample((luma - 88 * blue_diff - 183 * red_diff) >> 8);
    px[2] = clamp_sample((luma + 454 * blue_diff) >> 8);
    px[3] = 255;
  }
}

// The largest input row that output row i of a doubling down of n rows
// reads (see make_row_down).
inline int32_t last_row_read(int32_t i, int32_t n) {
  const int32_t last = i == 0 ? 1 : (i - 1) / 2 + 2;
  return last < n - 1 ? last : n - 1;
}

// The largest row of the decoded plane that row k of stage `level` needs.
int32_t plane_row_needed(const JpegComponent& c, int32_t level, int32_t k) {
  for (int32_t s = level; s-- > 0;) {
    const JpegStage& stage = c.stages[s];
    if (!stage.across) k = last_row_read(k, stage.in_height);
  }
  return k;
}

// Output row i of a doubling down of n rows from the rows of `level`: the
// taps and weights of the whole-plane pass, edges included.
void make_row_down(JpegComponent& c, int32_t level, int32_t i, int32_t n, int32_t width,
                   uint8_t* o) {
  auto in = [&](int32_t k) { return component_row(c, level, k); };
  const auto taps_fn = plain_twins() ? upsample_taps_plain : upsample_taps;
  auto taps = [&](const uint8_t* a, const uint8_t* b, const uint8_t* cc, const uint8_t* e,
                  const Taps& t) { taps_fn(a, b, cc, e, t.w0, t.w1, t.w2, t.w3, width, o); };
  if (i == 0) {
    const uint8_t* r1 = in(1);
    taps(in(0), r1, r1, r1, kEdge0);
  } else if (i <= 2) {
    const uint8_t* r0 = in(0);
    const uint8_t* r1 = in(1);
    const uint8_t* r2 = in(2);
    taps(r0, r1, r2, r2, i == 1 ? kEdge1 : kEdge2);
  } else if (i >= 2 * n - 3) {
    const uint8_t* last = in(n - 1);
    const uint8_t* before = in(n - 2);
    if (i == 2 * n - 1) {
      taps(last, before, before, before, kEdge0);
    } else {
      const uint8_t* third = in(n - 3);
      taps(last, before, third, third, i == 2 * n - 3 ? kEdge2 : kEdge1);
    }
  } else {
    const int32_t j = (i - 1) / 2;
    const uint8_t* a = in(j - 1);
    const uint8_t* b = in(j);
    const uint8_t* cc = in(j + 1);
    const uint8_t* e = in(j + 2);
    taps(a, b, cc, e, (i & 1) != 0 ? kOdd : kEven);
  }
}

}  // namespace

void upsample_row(const uint8_t* s, int32_t n, uint8_t* o) { filter_row(s, n, o, true); }
void upsample_row_plain(const uint8_t* s, int32_t n, uint8_t* o) { filter_row(s, n, o, false); }

void upsample_taps(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                   int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t width, uint8_t* o) {
  filter_rows(a, b, c, e, w0, w1, w2, w3, width, o, true);
}

void upsample_taps_plain(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                         const uint8_t* e, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
                         int32_t width, uint8_t* o) {
  filter_rows(a, b, c, e, w0, w1, w2, w3, width, o, false);
}

void ycc_to_rgba_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                     uint8_t* rgba) {
  convert_pixels(y, cb, cr, width, rgba, true);
}

void ycc_to_rgba_row_plain(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                           uint8_t* rgba) {
  convert_pixels(y, cb, cr, width, rgba, false);
}

const uint8_t* component_row(JpegComponent& c, int32_t level, int32_t k) {
  if (level == 0) return c.samples + static_cast<ptrdiff_t>(k % c.ring_rows) * c.row_stride;
  JpegStage& stage = c.stages[level - 1];
  const int32_t slot = k % kJpegStageRows;
  uint8_t* const out = stage.rows + static_cast<ptrdiff_t>(slot) * stage.out_width;
  if (stage.held[slot] == k) return out;
  if (stage.across) {
    const auto double_row = plain_twins() ? upsample_row_plain : upsample_row;
    double_row(component_row(c, level - 1, k), stage.in_width, out);
  } else {
    make_row_down(c, level - 1, k, stage.in_height, stage.out_width, out);
  }
  stage.held[slot] = k;
  return out;
}

void allocate_planes() {
  JpegDecoder& d = jpeg_state;
  for (int32_t i = 0; i < d.component_count; ++i) {
    JpegComponent& c = d.components[i];
    const int32_t band_rows = 8 * c.v_samp;
    if (d.component_count == 1) {
      c.ring_rows = d.mcus_y * band_rows;
      c.stage_count = 0;
    } else {
      c.ring_rows = 2 * band_rows;
      // The doublings in the order of the whole-plane passes: across while
      // narrower than the image, then down while shorter, and again.
      int32_t w = c.plane_width;
      int32_t h = c.plane_height;
      int32_t count = 0;
      while (w < d.width || h < d.height) {
        if (w < d.width) {
          c.stages[count++] = JpegStage{1, w, h, 2 * w, {-1, -1, -1, -1}, nullptr};
          w *= 2;
        }
        if (h < d.height) {
          c.stages[count++] = JpegStage{0, w, h, w, {-1, -1, -1, -1}, nullptr};
          h *= 2;
        }
      }
      c.stage_count = count;
    }
    uint64_t size = static_cast<uint64_t>(c.row_stride) * static_cast<uint64_t>(c.ring_rows);
    const uint64_t ring_size = size;
    for (int32_t s = 0; s < c.stage_count; ++s) {
      size += uint64_t{kJpegStageRows} * static_cast<uint64_t>(c.stages[s].out_width);
    }
    c.samples = jpeg_allocate(size);
    if (c.samples == nullptr) return jpeg_fail(JPEG_OUT_OF_MEMORY);
    uint8_t* next = c.samples + ring_size;
    for (int32_t s = 0; s < c.stage_count; ++s) {
      c.stages[s].rows = next;
      next += static_cast<ptrdiff_t>(kJpegStageRows) * c.stages[s].out_width;
    }
  }
  if (d.component_count == 3) {
    d.rgba_pixels = jpeg_allocate(uint64_t{4} * static_cast<uint32_t>(d.width) *
                                  static_cast<uint32_t>(d.height));
    if (d.rgba_pixels == nullptr) jpeg_fail(JPEG_OUT_OF_MEMORY);
  }
}

namespace {

// Whether every plane row that image row `row` reads has been decoded once
// the scan has decoded `mcu_rows` MCU rows.
bool row_decoded(int32_t row, int32_t mcu_rows) {
  JpegDecoder& d = jpeg_state;
  if (mcu_rows >= d.mcus_y) return true;
  for (int32_t i = 0; i < 3; ++i) {
    JpegComponent& c = d.components[i];
    if (plane_row_needed(c, c.stage_count, row) >= mcu_rows * 8 * c.v_samp) return false;
  }
  return true;
}

}  // namespace

void convert_band_rows(int32_t mcu_rows) {
  JpegDecoder& d = jpeg_state;
  if (d.component_count != 3 || d.rgba_pixels == nullptr) return;
  for (; d.rows_done < d.height && row_decoded(d.rows_done, mcu_rows); ++d.rows_done) {
    const int32_t row = d.rows_done;
    const uint8_t* planes[3];
    for (int32_t i = 0; i < 3; ++i) {
      JpegComponent& c = d.components[i];
      planes[i] = component_row(c, c.stage_count, row);
    }
    const auto convert = plain_twins() ? ycc_to_rgba_row_plain : ycc_to_rgba_row;
    convert(planes[0], planes[1], planes[2], d.width,
            d.rgba_pixels + static_cast<ptrdiff_t>(row) * d.width * 4);
  }
  if (d.rows_final != nullptr && d.rows_done > d.rows_told) {
    d.rows_told = d.rows_done;
    d.rows_final(static_cast<uint32_t>(d.rows_done), d.rows_user);
  }
}

void convert_planes() {
  JpegDecoder& d = jpeg_state;
  if (d.component_count == 3) {
    convert_band_rows(d.mcus_y);
    return;
  }
  JpegComponent& grey = d.components[0];
  if (grey.row_stride == grey.plane_width) return;
  for (int32_t k = 1; k < grey.plane_height; ++k) {
    std::memmove(grey.samples + static_cast<ptrdiff_t>(k) * grey.plane_width,
                 grey.samples + static_cast<ptrdiff_t>(k) * grey.row_stride,
                 static_cast<size_t>(grey.plane_width));
  }
  grey.row_stride = grey.plane_width;
}

}  // namespace jpeg_detail
