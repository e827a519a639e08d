// Upsampling and colour conversion: the last stage of a decode. Every plane
// that is smaller than the image is doubled, across and then down, by a
// 4-tap 2x interpolation in 128ths, until it covers the image; then the
// YCbCr planes become interleaved RGB bytes, or a grey plane is packed so
// that its rows follow each other without gaps.
//
// Each pass allocates one new, tightly packed buffer of twice the content
// area (the size is computed in 64 bits), fills it in one sweep and frees the
// old plane. The only failure is an allocation that cannot be had: the plane
// being doubled is then left as it was.
//
// The loops are written plainly over whole rows; the filter runs sixteen
// samples at a time in 16-bit lanes where the machine has SSE2, with the
// plain loop for the rest of a row. The filter and the conversion are
// integer only.
#include <cstring>

#include "jpeg/decoder.h"
#include "sys/simd.h"

namespace {

// Same clamp as clip_to_byte, kept inline so that the row loops vectorise.
inline uint8_t clamp_sample(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if TARVEL_SSE2
// The filter on eight samples per tap in 16-bit lanes, as clamp_sample of
// (w0 a + w1 b + w2 c + w3 e + 64) >> 7. For every weight set used here the
// sum plus 64 lies in -2996..35764, so with 3072 (24 x 128) added it lies in
// 0..65535: the 16-bit wrapping arithmetic gives it exactly, its logical
// shift is the floor of the sum / 128 plus 24, and the saturating subtraction
// of 24 and the later unsigned pack clamp it to 0..255.
inline __m128i filter16(__m128i a, __m128i b, __m128i c, __m128i e, int32_t w0, int32_t w1,
                        int32_t w2, int32_t w3) {
  auto weight = [](int32_t w) { return _mm_set1_epi16(static_cast<int16_t>(w)); };
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, weight(w0)), _mm_mullo_epi16(b, weight(w1)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(c, weight(w2)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(e, weight(w3)));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(64 + 3072));
  return _mm_subs_epu16(_mm_srli_epi16(sum, 7), _mm_set1_epi16(24));
}
#endif

// Doubles one row of n >= 3 samples into 2n outputs; with `vector` the SSE2
// loop takes the middle where the build has it, without it the plain loop
// does the whole row (the plain twin, exported below).
void filter_row(const uint8_t* s, int32_t n, uint8_t* o, [[maybe_unused]] bool vector = true) {
  o[0] = clamp_sample((139 * s[0] - 11 * s[1] + 64) >> 7);
  o[1] = clamp_sample((104 * s[0] + 27 * s[1] - 3 * s[2] + 64) >> 7);
  o[2] = clamp_sample((28 * s[0] + 109 * s[1] - 9 * s[2] + 64) >> 7);
  int32_t j = 1;
#if TARVEL_SSE2
  // Eight input positions at a time, the odd and the even outputs as two
  // vectors of 16-bit sums that are then interleaved (see filter16).
  for (; vector && j + 7 <= n - 3; j += 8) {
    const __m128i zero = _mm_setzero_si128();
    auto load = [&](int32_t k) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k)), zero);
    };
    const __m128i a = load(j - 1), b = load(j), c = load(j + 1), e = load(j + 2);
    const __m128i odd = filter16(a, b, c, e, -9, 111, 29, -3);
    const __m128i even = filter16(a, b, c, e, -3, 29, 111, -9);
    const __m128i both = _mm_packus_epi16(odd, even);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * j + 1),
                     _mm_unpacklo_epi8(both, _mm_srli_si128(both, 8)));
  }
#endif
  for (; j <= n - 3; ++j) {
    const int32_t a = s[j - 1], b = s[j], c = s[j + 1], e = s[j + 2];
    o[2 * j + 1] = clamp_sample((-9 * a + 111 * b + 29 * c - 3 * e + 64) >> 7);
    o[2 * j + 2] = clamp_sample((-3 * a + 29 * b + 111 * c - 9 * e + 64) >> 7);
  }
  o[2 * n - 3] = clamp_sample((28 * s[n - 1] + 109 * s[n - 2] - 9 * s[n - 3] + 64) >> 7);
  o[2 * n - 2] = clamp_sample((104 * s[n - 1] + 27 * s[n - 2] - 3 * s[n - 3] + 64) >> 7);
  o[2 * n - 1] = clamp_sample((139 * s[n - 1] - 11 * s[n - 2] + 64) >> 7);
}

// One output row of the vertical pass: w0..w3 times the rows a..d, x wide.
// Unused taps have weight 0 and may repeat a row. `vector` as for filter_row.
void filter_rows(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                 int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t width, uint8_t* o,
                 [[maybe_unused]] bool vector = true) {
  int32_t x = 0;
#if TARVEL_SSE2
  const __m128i zero = _mm_setzero_si128();
  for (; vector && x + 16 <= width; x += 16) {
    auto load = [&](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    };
    const __m128i va = load(a), vb = load(b), vc = load(c), ve = load(e);
    const __m128i lo = filter16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero),
                                _mm_unpacklo_epi8(vc, zero), _mm_unpacklo_epi8(ve, zero), w0, w1,
                                w2, w3);
    const __m128i hi = filter16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero),
                                _mm_unpackhi_epi8(vc, zero), _mm_unpackhi_epi8(ve, zero), w0, w1,
                                w2, w3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; x < width; ++x) {
    o[x] = clamp_sample((w0 * a[x] + w1 * b[x] + w2 * c[x] + w3 * e[x] + 64) >> 7);
  }
}

// A new plane of width x height x 2 bytes, or nullptr with the fault set.
uint8_t* allocate_doubled(const JpegComponent& component) {
  const uint64_t size = static_cast<uint64_t>(component.plane_width) *
                        static_cast<uint64_t>(component.plane_height) * 2u;
  uint8_t* p = jpeg_allocate(size);
  if (p == nullptr) jpeg_fail(JPEG_OUT_OF_MEMORY);
  return p;
}

void replace_plane(JpegComponent& component, uint8_t* plane, int32_t width, int32_t height) {
  jpeg_deallocate(component.samples);
  component.samples = plane;
  component.plane_width = width;
  component.plane_height = height;
  component.row_stride = width;
}

// YCbCr to RGB for one image row, in chunks: the three channels are
// computed sixteen pixels at a time (the rest in a plain loop), then
// interleaved. `vector` as for filter_row.
void convert_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                 uint8_t* rgb, [[maybe_unused]] bool vector = true) {
  constexpr int32_t kChunk = 256;
  uint8_t red[kChunk], green[kChunk], blue[kChunk];
  for (int32_t start = 0; start < width; start += kChunk) {
    const int32_t n = width - start < kChunk ? width - start : kChunk;
    const uint8_t* const ys = y + start;
    const uint8_t* const bs = cb + start;
    const uint8_t* const rs = cr + start;
    int32_t x = 0;
#if TARVEL_SSE2
    // Sixteen pixels at a time in 16-bit lanes. Each factor is split into a
    // multiple of 256, whose share of the sum the shift takes whole, and a
    // remainder small enough that the remainder's product plus 128 fits in
    // 16 bits: 359 = 256 + 103, 88 d + 183 e = 256 e - (73 e - 88 d) and
    // 454 = 512 - 58. The shifted sums are the same integers, and the
    // unsigned pack clamps them as clamp_sample does.
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    for (; vector && x + 16 <= n; x += 16) {
      auto load = [&](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      };
      const __m128i vy = load(ys), vb = load(bs), vr = load(rs);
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
      _mm_storeu_si128(reinterpret_cast<__m128i*>(red + x), _mm_packus_epi16(out_r[0], out_r[1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(green + x),
                       _mm_packus_epi16(out_g[0], out_g[1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + x), _mm_packus_epi16(out_b[0], out_b[1]));
    }
#endif
    for (; x < n; ++x) {
      const int32_t luma = ys[x] * 256 + 128;
      const int32_t blue_diff = bs[x] - 128;
      const int32_t red_diff = rs[x] - 128;
      red[x] = clamp_sample((luma + 359 * red_diff) >> 8);
      green[x] = clamp_sample((luma - 88 * blue_diff - 183 * red_diff) >> 8);
      blue[x] = clamp_sample((luma + 454 * blue_diff) >> 8);
    }
    uint8_t* const out = rgb + 3 * static_cast<ptrdiff_t>(start);
    x = 0;
#if TARVEL_SSE2
    // Sixteen pixels at a time: the channels are widened into 0BGR words,
    // two words close up into six bytes of each 64-bit half, and each half
    // is stored as eight bytes whose last two the next store overwrites.
    // The last pixels of the chunk are left to the plain loop, so no store
    // reaches past the chunk.
    const __m128i low_pixel = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i high_pixel = _mm_set_epi32(0xFFFF, static_cast<int32_t>(0xFF000000u), 0xFFFF,
                                             static_cast<int32_t>(0xFF000000u));
    for (; vector && x + 18 <= n; x += 16) {
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + x));
      const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + x));
      const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
      const __m128i b_lo = _mm_unpacklo_epi8(b, zero), b_hi = _mm_unpackhi_epi8(b, zero);
      const __m128i words[4] = {_mm_unpacklo_epi16(rg_lo, b_lo), _mm_unpackhi_epi16(rg_lo, b_lo),
                                _mm_unpacklo_epi16(rg_hi, b_hi), _mm_unpackhi_epi16(rg_hi, b_hi)};
      uint8_t* o = out + 3 * x;
      for (const __m128i& w : words) {
        const __m128i packed = _mm_or_si128(_mm_and_si128(w, low_pixel),
                                            _mm_and_si128(_mm_srli_epi64(w, 8), high_pixel));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_srli_si128(packed, 8));
        o += 12;
      }
    }
#endif
    for (; x < n; ++x) {
      out[3 * x + 0] = red[x];
      out[3 * x + 1] = green[x];
      out[3 * x + 2] = blue[x];
    }
  }
}

}  // namespace

void upsample_row(const uint8_t* s, int32_t n, uint8_t* o) { filter_row(s, n, o, true); }
void upsample_row_plain(const uint8_t* s, int32_t n, uint8_t* o) { filter_row(s, n, o, false); }

void upsample_taps(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                   int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t width, uint8_t* o) {
  filter_rows(a, b, c, e, w0, w1, w2, w3, width, o, true);
}
void upsample_taps_plain(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                         int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t width,
                         uint8_t* o) {
  filter_rows(a, b, c, e, w0, w1, w2, w3, width, o, false);
}

void ycc_to_rgb_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                    uint8_t* rgb) {
  convert_row(y, cb, cr, width, rgb, true);
}
void ycc_to_rgb_row_plain(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                          uint8_t* rgb) {
  convert_row(y, cb, cr, width, rgb, false);
}

void upsample_horizontal(JpegComponent& component) {
  uint8_t* const plane = allocate_doubled(component);
  if (plane == nullptr) return;
  const int32_t n = component.plane_width;
  const ptrdiff_t stride = component.row_stride;
  for (int32_t y = 0; y < component.plane_height; ++y) {
    filter_row(component.samples + y * stride, n, plane + static_cast<ptrdiff_t>(y) * 2 * n);
  }
  replace_plane(component, plane, 2 * n, component.plane_height);
}

void upsample_vertical(JpegComponent& component) {
  uint8_t* const plane = allocate_doubled(component);
  if (plane == nullptr) return;
  const int32_t n = component.plane_height;
  const int32_t w = component.plane_width;
  const ptrdiff_t stride = component.row_stride;
  const uint8_t* const s = component.samples;
  auto in = [&](int32_t k) { return s + k * stride; };
  auto out = [&](int32_t i) { return plane + static_cast<ptrdiff_t>(i) * w; };

  filter_rows(in(0), in(1), in(1), in(1), 139, -11, 0, 0, w, out(0));
  filter_rows(in(0), in(1), in(2), in(2), 104, 27, -3, 0, w, out(1));
  filter_rows(in(0), in(1), in(2), in(2), 28, 109, -9, 0, w, out(2));
  for (int32_t j = 1; j <= n - 3; ++j) {
    filter_rows(in(j - 1), in(j), in(j + 1), in(j + 2), -9, 111, 29, -3, w, out(2 * j + 1));
    filter_rows(in(j - 1), in(j), in(j + 1), in(j + 2), -3, 29, 111, -9, w, out(2 * j + 2));
  }
  filter_rows(in(n - 1), in(n - 2), in(n - 3), in(n - 3), 28, 109, -9, 0, w, out(2 * n - 3));
  filter_rows(in(n - 1), in(n - 2), in(n - 3), in(n - 3), 104, 27, -3, 0, w, out(2 * n - 2));
  filter_rows(in(n - 1), in(n - 2), in(n - 2), in(n - 2), 139, -11, 0, 0, w, out(2 * n - 1));
  replace_plane(component, plane, w, 2 * n);
}

void convert_planes() {
  JpegDecoder& d = jpeg_state;
  for (int32_t i = 0; i < d.component_count; ++i) {
    JpegComponent& c = d.components[i];
    while (c.plane_width < d.width || c.plane_height < d.height) {
      if (c.plane_width < d.width) {
        upsample_horizontal(c);
        if (d.status != JPEG_OK) return;
      }
      if (c.plane_height < d.height) {
        upsample_vertical(c);
        if (d.status != JPEG_OK) return;
      }
    }
  }

  if (d.component_count == 3) {
    const JpegComponent& y = d.components[0];
    const JpegComponent& cb = d.components[1];
    const JpegComponent& cr = d.components[2];
    for (int32_t row = 0; row < d.height; ++row) {
      convert_row(y.samples + static_cast<ptrdiff_t>(row) * y.row_stride,
                  cb.samples + static_cast<ptrdiff_t>(row) * cb.row_stride,
                  cr.samples + static_cast<ptrdiff_t>(row) * cr.row_stride, d.width,
                  d.rgb_pixels + static_cast<ptrdiff_t>(row) * d.width * 3);
    }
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
