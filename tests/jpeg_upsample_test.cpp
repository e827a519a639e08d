// Upsampling and colour conversion on hand-filled decoder state: the 2x
// filter against a plain weight-table twin, the plane shapes and the order
// of the passes, the colour conversion, grey packing in place, and the
// allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "jpeg/decoder.h"
#include "support/jpeg_builder.h"

namespace {

using Plane = std::vector<std::vector<int>>;  // [row][column]

// The filter as its weight table reads: output i of a line of n samples.
std::vector<int> double_line(const std::vector<int>& s) {
  const int n = static_cast<int>(s.size());
  std::vector<int> o(2 * n);
  auto put = [&](int i, std::initializer_list<std::pair<int, int>> taps) {
    int sum = 64;
    for (const auto& t : taps) sum += t.first * s[t.second];
    const int v = sum >> 7;
    o[i] = v < 0 ? 0 : v > 255 ? 255 : v;
  };
  put(0, {{139, 0}, {-11, 1}});
  put(1, {{104, 0}, {27, 1}, {-3, 2}});
  put(2, {{28, 0}, {109, 1}, {-9, 2}});
  for (int j = 1; j <= n - 3; ++j) {
    put(2 * j + 1, {{-9, j - 1}, {111, j}, {29, j + 1}, {-3, j + 2}});
    put(2 * j + 2, {{-3, j - 1}, {29, j}, {111, j + 1}, {-9, j + 2}});
  }
  put(2 * n - 3, {{28, n - 1}, {109, n - 2}, {-9, n - 3}});
  put(2 * n - 2, {{104, n - 1}, {27, n - 2}, {-3, n - 3}});
  put(2 * n - 1, {{139, n - 1}, {-11, n - 2}});
  return o;
}

Plane double_across(const Plane& p) {
  Plane out;
  for (const auto& row : p) out.push_back(double_line(row));
  return out;
}

Plane double_down(const Plane& p) {
  Plane out(2 * p.size(), std::vector<int>(p[0].size()));
  for (size_t x = 0; x < p[0].size(); ++x) {
    std::vector<int> column;
    for (const auto& row : p) column.push_back(row[x]);
    const std::vector<int> o = double_line(column);
    for (size_t i = 0; i < o.size(); ++i) out[i][x] = o[i];
  }
  return out;
}

// Allocations are recorded by size; the one whose size is `fail_size` is
// refused (once).
std::vector<uint64_t> g_sizes;
uint64_t g_fail_size = 0;
void* recording_alloc(size_t size) {
  g_sizes.push_back(size);
  if (size == g_fail_size) {
    g_fail_size = 0;
    return nullptr;
  }
  return std::malloc(size);
}

struct AllocatorScope {
  explicit AllocatorScope(uint64_t fail_size = 0) {
    g_sizes.clear();
    g_fail_size = fail_size;
    jpeg_set_allocator(recording_alloc, std::free);
  }
  ~AllocatorScope() { jpeg_set_allocator(nullptr, nullptr); }
};

// A component plane of `rows` rows of `stride` bytes whose content area is
// filled from `content` and whose margin holds 0xEE.
void set_plane(JpegComponent& c, const Plane& content, int32_t stride, int32_t rows) {
  c.plane_height = static_cast<int32_t>(content.size());
  c.plane_width = static_cast<int32_t>(content[0].size());
  c.row_stride = stride;
  c.samples = jpeg_allocate(static_cast<uint64_t>(stride) * rows);
  ASSERT_NE(c.samples, nullptr);
  std::memset(c.samples, 0xEE, static_cast<size_t>(stride) * rows);
  for (size_t y = 0; y < content.size(); ++y)
    for (size_t x = 0; x < content[y].size(); ++x)
      c.samples[y * stride + x] = static_cast<uint8_t>(content[y][x]);
}

Plane get_plane(const JpegComponent& c) {
  Plane p(c.plane_height, std::vector<int>(c.plane_width));
  for (int y = 0; y < c.plane_height; ++y)
    for (int x = 0; x < c.plane_width; ++x) p[y][x] = c.samples[y * c.row_stride + x];
  return p;
}

Plane random_plane(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Plane p(h, std::vector<int>(w));
  for (auto& row : p)
    for (int& v : row) v = static_cast<int>(rng() % 256);
  return p;
}

TEST(JpegUpsample, FilterExamples) {
  struct LineCase {
    std::vector<int> in;
    std::vector<int> out;
  };
  const std::vector<LineCase> cases = {
      {{0, 0, 255}, {0, 0, 0, 56, 207, 255}},
      {{255, 0, 0}, {255, 207, 56, 0, 0, 0}},
      {{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{77, 77, 77, 77, 77}, std::vector<int>(10, 77)},
      {{255, 255, 255}, std::vector<int>(6, 255)},
  };
  for (const LineCase& c : cases) {
    const int n = static_cast<int>(c.in.size());
    jpeg_reset();
    JpegComponent& across = jpeg_state.components[0];
    set_plane(across, Plane{c.in}, n + 5, 1);
    upsample_horizontal(across);
    ASSERT_EQ(jpeg_state.status, JPEG_OK);
    EXPECT_EQ(get_plane(across), Plane{c.out});

    JpegComponent& down = jpeg_state.components[1];
    Plane column;
    for (int v : c.in) column.push_back({v});
    set_plane(down, column, 8, n);
    upsample_vertical(down);
    ASSERT_EQ(jpeg_state.status, JPEG_OK);
    Plane want;
    for (int v : c.out) want.push_back({v});
    EXPECT_EQ(get_plane(down), want);
    jpeg_release();
  }
}

// Random planes of every small size through both passes: the results match
// the weight table, the margins of the old plane are never read, and the new
// plane is tightly packed.
TEST(JpegUpsample, PassesMatchTheWeightTable) {
  for (int w = 3; w <= 12; ++w) {
    for (int h = 3; h <= 7; ++h) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      const Plane in = random_plane(w, h, static_cast<uint32_t>(w * 100 + h));
      jpeg_reset();
      JpegComponent& c = jpeg_state.components[0];
      set_plane(c, in, (w + 7) / 8 * 8 + 8, h + 3);
      upsample_horizontal(c);
      ASSERT_EQ(jpeg_state.status, JPEG_OK);
      EXPECT_EQ(c.row_stride, 2 * w);
      EXPECT_EQ(get_plane(c), double_across(in));

      JpegComponent& v = jpeg_state.components[1];
      set_plane(v, in, (w + 7) / 8 * 8, h + 2);
      upsample_vertical(v);
      ASSERT_EQ(jpeg_state.status, JPEG_OK);
      EXPECT_EQ(v.row_stride, w);
      EXPECT_EQ(get_plane(v), double_down(in));
      jpeg_release();
    }
  }
}

// Many random lines of every short length, so that every rounding case of
// every output position is met.
// Lengths past 12 run the vector loops with a plain tail of every length;
// planes of only 0 and 255 reach the ends of the sums' range.
TEST(JpegUpsample, ManyLinesMatchTheWeightTable) {
  for (int n : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 18, 19, 20, 26, 27, 35, 64}) {
    SCOPED_TRACE(n);
    jpeg_reset();
    Plane rows = random_plane(n, 1500, static_cast<uint32_t>(n));
    for (int y = 750; y < 1500; ++y)
      for (int& v : rows[y]) v = v < 128 ? 0 : 255;
    set_plane(jpeg_state.components[0], rows, n + 3, 1500);
    upsample_horizontal(jpeg_state.components[0]);
    Plane columns = random_plane(1500, n, static_cast<uint32_t>(100 + n));
    for (auto& row : columns)
      for (int x = 750; x < 1500; ++x) row[x] = row[x] < 128 ? 0 : 255;
    set_plane(jpeg_state.components[1], columns, 1504, n);
    upsample_vertical(jpeg_state.components[1]);
    ASSERT_EQ(jpeg_state.status, JPEG_OK);
    EXPECT_EQ(get_plane(jpeg_state.components[0]), double_across(rows));
    EXPECT_EQ(get_plane(jpeg_state.components[1]), double_down(columns));
    jpeg_release();
  }
}

// Colour frames as the frame header lays them out: the plane shapes after
// each pass (seen through the allocation sizes), the untouched luminance
// plane, and the RGB output from the doubled planes.
TEST(JpegUpsample, PlaneShapesAndPassOrder) {
  struct ShapeCase {
    const char* name;
    int32_t width, height;
    int32_t y_stride, y_rows;
    int32_t c_width, c_height, c_stride, c_rows;
    std::vector<uint64_t> chroma_allocations;  // per chroma component
    int32_t final_width, final_height;
    bool across_down_across;  // the oracle order: else across then down
  };
  const std::vector<ShapeCase> cases = {
      {"13x11, Y 2x2", 13, 11, 16, 16, 7, 6, 8, 8, {84, 168}, 14, 12, false},
      {"13x5, Y 4x2", 13, 5, 32, 8, 4, 3, 8, 8, {24, 48, 96}, 16, 6, true},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    jpeg_reset();
    JpegDecoder& d = jpeg_state;
    d.width = c.width;
    d.height = c.height;
    d.component_count = 3;
    const Plane luma = random_plane(c.width, c.height, 1);
    const Plane chroma[2] = {random_plane(c.c_width, c.c_height, 2),
                             random_plane(c.c_width, c.c_height, 3)};
    set_plane(d.components[0], luma, c.y_stride, c.y_rows);
    set_plane(d.components[1], chroma[0], c.c_stride, c.c_rows);
    set_plane(d.components[2], chroma[1], c.c_stride, c.c_rows);
    d.rgb_pixels = jpeg_allocate(static_cast<uint64_t>(c.width) * c.height * 3);
    const uint8_t* const y_plane = d.components[0].samples;
    {
      AllocatorScope scope;
      convert_planes();
      ASSERT_EQ(d.status, JPEG_OK);
      std::vector<uint64_t> want = c.chroma_allocations;
      want.insert(want.end(), c.chroma_allocations.begin(), c.chroma_allocations.end());
      EXPECT_EQ(g_sizes, want);
    }
    EXPECT_EQ(d.components[0].samples, y_plane);
    EXPECT_EQ(d.components[0].row_stride, c.y_stride);
    Plane doubled[2];
    for (int i = 0; i < 2; ++i) {
      const JpegComponent& ch = d.components[1 + i];
      EXPECT_EQ(ch.plane_width, c.final_width);
      EXPECT_EQ(ch.plane_height, c.final_height);
      EXPECT_EQ(ch.row_stride, c.final_width);
      const Plane across_first = double_down(double_across(chroma[i]));
      doubled[i] = c.across_down_across ? double_across(across_first) : across_first;
      if (c.across_down_across) {
        // The order shows in the result: across, across, down differs.
        ASSERT_NE(doubled[i], double_down(double_across(double_across(chroma[i]))));
      }
      EXPECT_EQ(get_plane(ch), doubled[i]);
    }
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int l = luma[y][x], cb = doubled[0][y][x] - 128, cr = doubled[1][y][x] - 128;
        auto clip = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
        const uint8_t* px = d.rgb_pixels + (y * c.width + x) * 3;
        ASSERT_EQ(px[0], clip((l * 256 + 359 * cr + 128) >> 8)) << x << "," << y;
        ASSERT_EQ(px[1], clip((l * 256 - 88 * cb - 183 * cr + 128) >> 8)) << x << "," << y;
        ASSERT_EQ(px[2], clip((l * 256 + 454 * cb + 128) >> 8)) << x << "," << y;
      }
    }
    jpeg_release();
  }
}

TEST(JpegUpsample, ColourConversionExamples) {
  struct Pixel {
    int y, cb, cr, r, g, b;
  };
  const std::vector<Pixel> cases = {
      {100, 50, 200, 201, 75, 0},  // blue is -38 before clipping
      {0, 128, 128, 0, 0, 0},     {1, 128, 128, 1, 1, 1},       {127, 128, 128, 127, 127, 127},
      {255, 128, 128, 255, 255, 255}, {0, 0, 0, 0, 136, 0},     {255, 255, 255, 255, 121, 255},
  };
  jpeg_reset();
  JpegDecoder& d = jpeg_state;
  d.width = static_cast<int32_t>(cases.size());
  d.height = 2;
  d.component_count = 3;
  Plane planes[3];
  for (int row = 0; row < 2; ++row) {
    planes[0].emplace_back();
    planes[1].emplace_back();
    planes[2].emplace_back();
    for (const Pixel& p : cases) {
      planes[0].back().push_back(p.y);
      planes[1].back().push_back(p.cb);
      planes[2].back().push_back(p.cr);
    }
  }
  for (int i = 0; i < 3; ++i) set_plane(d.components[i], planes[i], 8 + 8 * i, 8);
  d.rgb_pixels = jpeg_allocate(cases.size() * 2 * 3);
  convert_planes();
  ASSERT_EQ(d.status, JPEG_OK);
  for (int row = 0; row < 2; ++row) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const uint8_t* px = d.rgb_pixels + (row * cases.size() + i) * 3;
      EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}),
                (std::vector<int>{cases[i].r, cases[i].g, cases[i].b}))
          << "Y " << cases[i].y << " Cb " << cases[i].cb << " Cr " << cases[i].cr;
    }
  }
  jpeg_release();
}

// Every Cb, Cr pair with a spread of Y values, in rows long enough for the
// vector loop and with a plain tail, against the conversion formula.
TEST(JpegUpsample, ColourConversionOfEveryChromaPair) {
  jpeg_reset();
  JpegDecoder& d = jpeg_state;
  d.width = 256 + 7;
  d.height = 256 * 3;
  d.component_count = 3;
  Plane planes[3];
  for (int row = 0; row < d.height; ++row) {
    planes[0].emplace_back();
    planes[1].emplace_back();
    planes[2].emplace_back();
    for (int x = 0; x < d.width; ++x) {
      planes[0].back().push_back((x * 7 + row * 13 + row / 256 * 85) % 256);
      planes[1].back().push_back(row % 256);
      planes[2].back().push_back(x % 256);
    }
  }
  for (int i = 0; i < 3; ++i) set_plane(d.components[i], planes[i], d.width + 1, d.height);
  d.rgb_pixels = jpeg_allocate(static_cast<uint64_t>(d.width) * d.height * 3);
  convert_planes();
  ASSERT_EQ(d.status, JPEG_OK);
  auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  int wrong = 0;
  for (int row = 0; row < d.height; ++row) {
    for (int x = 0; x < d.width; ++x) {
      const int y = planes[0][row][x], cb = planes[1][row][x] - 128, cr = planes[2][row][x] - 128;
      const int want[3] = {clamp((y * 256 + 128 + 359 * cr) >> 8),
                           clamp((y * 256 + 128 - 88 * cb - 183 * cr) >> 8),
                           clamp((y * 256 + 128 + 454 * cb) >> 8)};
      const uint8_t* px = d.rgb_pixels + (static_cast<size_t>(row) * d.width + x) * 3;
      for (int c = 0; c < 3; ++c) {
        if (px[c] != want[c] && ++wrong <= 5) {
          ADD_FAILURE() << "Y " << y << " Cb " << cb + 128 << " Cr " << cr + 128 << " channel "
                        << c << ": " << int{px[c]} << ", want " << want[c];
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  jpeg_release();
}

TEST(JpegUpsample, GreyPackingInPlace) {
  struct GreyCase {
    int32_t width, height, stride, rows;
  };
  for (const GreyCase& c : {GreyCase{13, 5, 16, 8}, GreyCase{16, 3, 16, 8}, GreyCase{9, 1, 16, 8},
                            GreyCase{5, 9, 8, 16}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " stride " << c.stride);
    jpeg_reset();
    JpegDecoder& d = jpeg_state;
    d.width = c.width;
    d.height = c.height;
    d.component_count = 1;
    const Plane grey = random_plane(c.width, c.height, 7);
    set_plane(d.components[0], grey, c.stride, c.rows);
    uint8_t* const plane = d.components[0].samples;
    const std::vector<uint8_t> before(plane, plane + c.stride * c.rows);
    {
      AllocatorScope scope;
      convert_planes();
      EXPECT_TRUE(g_sizes.empty());
    }
    ASSERT_EQ(d.status, JPEG_OK);
    EXPECT_EQ(d.components[0].samples, plane);
    EXPECT_EQ(d.components[0].row_stride, c.width);
    std::vector<uint8_t> want;
    for (const auto& row : grey) want.insert(want.end(), row.begin(), row.end());
    EXPECT_EQ(std::vector<uint8_t>(jpeg_image(), jpeg_image() + want.size()), want);
    if (c.width == c.stride) {
      EXPECT_EQ(std::vector<uint8_t>(plane, plane + c.stride * c.rows), before);
    }
    jpeg_release();
  }
}

// A refused allocation in the vertical pass of component 1: component 0 is
// untouched, component 1 keeps its completed horizontal pass, component 2 is
// untouched and no RGB byte is written.
TEST(JpegUpsample, OutOfMemoryInTheVerticalPassOfComponentOne) {
  jpeg_reset();
  JpegDecoder& d = jpeg_state;
  d.width = 13;
  d.height = 11;
  d.component_count = 3;
  set_plane(d.components[0], random_plane(13, 11, 4), 16, 16);
  set_plane(d.components[1], random_plane(7, 6, 5), 8, 8);
  set_plane(d.components[2], random_plane(7, 6, 6), 8, 8);
  d.rgb_pixels = jpeg_allocate(13 * 11 * 3);
  std::memset(d.rgb_pixels, 0x5A, 13 * 11 * 3);
  const JpegComponent y_before = d.components[0];
  const JpegComponent cr_before = d.components[2];
  const Plane cb_across = double_across(get_plane(d.components[1]));
  {
    AllocatorScope scope(14 * 6 * 2);
    convert_planes();
    EXPECT_EQ(g_sizes, (std::vector<uint64_t>{84, 168}));
  }
  EXPECT_EQ(d.status, JPEG_OUT_OF_MEMORY);
  EXPECT_EQ(std::memcmp(&d.components[0], &y_before, sizeof y_before), 0);
  EXPECT_EQ(std::memcmp(&d.components[2], &cr_before, sizeof cr_before), 0);
  EXPECT_EQ(d.components[1].plane_width, 14);
  EXPECT_EQ(d.components[1].plane_height, 6);
  EXPECT_EQ(d.components[1].row_stride, 14);
  EXPECT_EQ(get_plane(d.components[1]), cb_across);
  EXPECT_EQ(std::vector<uint8_t>(d.rgb_pixels, d.rgb_pixels + 13 * 11 * 3),
            std::vector<uint8_t>(13 * 11 * 3, 0x5A));
  jpeg_release();
}

// The same failure through a whole decode of a 13x11 file.
TEST(JpegUpsample, OutOfMemoryThroughDecode) {
  using namespace jpeg_test;
  JpegLayout layout;
  layout.width = 13;
  layout.height = 11;
  layout.frame = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
  layout.scan = {{1, 0x00}, {2, 0x00}, {3, 0x00}};
  layout.quant = {{0, Bytes(64, 1)}};
  const HuffmanCounts dc{{0, 0, 0, 15}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
  const HuffmanCounts ac{{1}, {0x00}};
  layout.huffman = {{0x00, dc}, {0x10, ac}};
  SymbolWriter w;
  w.codes[0] = canonical_codes(dc);
  w.codes[2] = canonical_codes(ac);
  for (int i = 0; i < 6; ++i) {
    w.dc(0, i);
    w.symbol(2, 0x00);
  }
  w.bits.flush();
  const Bytes file = build_jpeg(layout, w.bits.bytes);
  ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OK);
  for (uint64_t fail : {uint64_t{84}, uint64_t{168}}) {
    AllocatorScope scope(fail);
    EXPECT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OUT_OF_MEMORY)
        << "refused size " << fail;
  }
  jpeg_release();
}

// A plane whose doubled size does not fit in 32 bits is refused before
// anything is read or written.
TEST(JpegUpsample, DoubledSizeBeyondFourGigabytesIsOutOfMemory) {
  uint8_t tiny[8] = {};
  for (bool across : {true, false}) {
    jpeg_reset();
    JpegComponent& c = jpeg_state.components[0];
    c.plane_width = 60000;
    c.plane_height = 40000;
    c.row_stride = 60000;
    c.samples = tiny;
    const JpegComponent before = c;
    if (across) upsample_horizontal(c); else upsample_vertical(c);
    EXPECT_EQ(jpeg_state.status, JPEG_OUT_OF_MEMORY);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
  }
  jpeg_reset();
}

}  // namespace
