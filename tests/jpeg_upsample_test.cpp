// Upsampling and colour conversion on hand-filled decoder state: the 2x
// filter (row operations and their plain twins, and the stages that double a
// component row by row) against a weight-table oracle, the buffer shapes and
// the order of the doublings, the RGBA conversion and its plain twin, grey
// packing in place, and the allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "jpeg/decoder.h"
#include "support/jpeg_builder.h"
#include "support/test_alloc.h"

using namespace jpeg_detail;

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
// refused (once), as is the call numbered `fail_at` (from 1); the product's
// allocator goes back when the scope ends.
struct AllocatorScope {
  explicit AllocatorScope(uint64_t fail_size = 0, size_t fail_at = 0) {
    alloc->fail_size = fail_size;
    alloc->fail_at = fail_at;
  }
  TestAllocScope alloc{TestAllocScope::kJpeg};
};

// A component plane of `rows` rows of `stride` bytes whose content area is
// filled from `content` and whose margin holds 0xEE; the whole plane is the
// component's ring.
void set_plane(JpegComponent& c, const Plane& content, int32_t stride, int32_t rows) {
  c.plane_height = static_cast<int32_t>(content.size());
  c.plane_width = static_cast<int32_t>(content[0].size());
  c.row_stride = stride;
  c.ring_rows = rows;
  c.samples = jpeg_allocate(static_cast<uint64_t>(stride) * rows);
  ASSERT_NE(c.samples, nullptr);
  std::memset(c.samples, 0xEE, static_cast<size_t>(stride) * rows);
  for (size_t y = 0; y < content.size(); ++y)
    for (size_t x = 0; x < content[y].size(); ++x)
      c.samples[y * stride + x] = static_cast<uint8_t>(content[y][x]);
}

// The plane as component_row gives it after the doublings `kinds` ('a'
// across, 'd' down) over `content`, rows asked for from the top as the
// conversion asks; the stage rows live in `storage`, filled with 0xEE.
Plane through_stages(const Plane& content, const std::string& kinds, int32_t stride) {
  jpeg_reset();
  JpegComponent& c = jpeg_state.components[0];
  set_plane(c, content, stride, static_cast<int32_t>(content.size()) + 2);
  int32_t w = c.plane_width, h = c.plane_height;
  static std::vector<uint8_t> storage;
  storage.assign(64 * static_cast<size_t>(w) * (1 << kinds.size()), 0xEE);
  uint8_t* next = storage.data();
  for (char k : kinds) {
    const bool across = k == 'a';
    c.stages[c.stage_count++] = JpegStage{across ? 1 : 0, w, h, across ? 2 * w : w,
                                          {-1, -1, -1, -1}, next};
    next += kJpegStageRows * static_cast<ptrdiff_t>(across ? 2 * w : w);
    if (across) w *= 2; else h *= 2;
  }
  Plane out(h, std::vector<int>(w));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = component_row(c, c.stage_count, y);
    for (int32_t x = 0; x < w; ++x) out[y][x] = row[x];
  }
  jpeg_release();
  return out;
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
    EXPECT_EQ(through_stages(Plane{c.in}, "a", n + 5), Plane{c.out});
    Plane column;
    for (int v : c.in) column.push_back({v});
    Plane want;
    for (int v : c.out) want.push_back({v});
    EXPECT_EQ(through_stages(column, "d", 8), want);
  }
}

// Random planes of every small size through both doublings: the results
// match the weight table and the margins of the ring are never read.
TEST(JpegUpsample, PassesMatchTheWeightTable) {
  for (int w = 3; w <= 12; ++w) {
    for (int h = 3; h <= 7; ++h) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      const Plane in = random_plane(w, h, static_cast<uint32_t>(w * 100 + h));
      EXPECT_EQ(through_stages(in, "a", (w + 7) / 8 * 8 + 8), double_across(in));
      EXPECT_EQ(through_stages(in, "d", (w + 7) / 8 * 8), double_down(in));
      EXPECT_EQ(through_stages(in, "ad", (w + 7) / 8 * 8), double_down(double_across(in)));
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
    Plane rows = random_plane(n, 1500, static_cast<uint32_t>(n));
    for (int y = 750; y < 1500; ++y)
      for (int& v : rows[y]) v = v < 128 ? 0 : 255;
    Plane columns = random_plane(1500, n, static_cast<uint32_t>(100 + n));
    for (auto& row : columns)
      for (int x = 750; x < 1500; ++x) row[x] = row[x] < 128 ? 0 : 255;
    EXPECT_EQ(through_stages(rows, "a", n + 3), double_across(rows));
    EXPECT_EQ(through_stages(columns, "d", 1504), double_down(columns));

    // The row operations and their plain twins, byte for byte.
    std::vector<uint8_t> line(n), fast(2 * n), plain(2 * n);
    int differ = 0;
    for (const auto& row : rows) {
      for (int x = 0; x < n; ++x) line[x] = static_cast<uint8_t>(row[x]);
      upsample_row(line.data(), n, fast.data());
      upsample_row_plain(line.data(), n, plain.data());
      differ += fast != plain;
    }
    EXPECT_EQ(differ, 0) << "rows whose fast and plain doubling across differ";
    std::vector<uint8_t> taps[4], fast_row(1500), plain_row(1500);
    const int32_t weights[][4] = {{139, -11, 0, 0}, {104, 27, -3, 0}, {28, 109, -9, 0},
                                  {-9, 111, 29, -3}, {-3, 29, 111, -9}};
    for (int y = 0; y + 4 <= n; ++y) {
      for (int t = 0; t < 4; ++t) taps[t].assign(columns[y + t].begin(), columns[y + t].end());
      for (const auto& w : weights) {
        for (int width : {1500, 1500 - n}) {
          upsample_taps(taps[0].data(), taps[1].data(), taps[2].data(), taps[3].data(), w[0], w[1],
                        w[2], w[3], width, fast_row.data());
          upsample_taps_plain(taps[0].data(), taps[1].data(), taps[2].data(), taps[3].data(),
                              w[0], w[1], w[2], w[3], width, plain_row.data());
          EXPECT_EQ(fast_row, plain_row) << "weights " << w[0] << " " << w[1] << " row " << y;
        }
      }
    }
  }
}

// Fills the content area of a component's ring (rows from the top) from
// `content`, the margin with 0xEE.
void fill_ring(JpegComponent& c, const Plane& content) {
  std::memset(c.samples, 0xEE, static_cast<size_t>(c.row_stride) * c.ring_rows);
  for (size_t y = 0; y < content.size(); ++y)
    for (size_t x = 0; x < content[y].size(); ++x)
      c.samples[y * c.row_stride + x] = static_cast<uint8_t>(content[y][x]);
}

// Colour frames as the frame header lays them out: the buffers allocated
// (ring rows plus four rows per doubling, then the RGBA pixels), the
// doublings planned, and the RGBA output of one band against the
// whole-plane passes in their order.
TEST(JpegUpsample, PlaneShapesAndPassOrder) {
  struct ShapeCase {
    const char* name;
    int32_t width, height;
    int32_t y_h, y_v, y_stride;
    int32_t c_width, c_height, c_stride;
    std::vector<uint64_t> allocations;  // Y, Cb, Cr, RGBA
    std::vector<int32_t> stage_widths;  // output width of each chroma doubling
    bool across_down_across;  // the oracle order: else across then down
  };
  const std::vector<ShapeCase> cases = {
      {"13x11, Y 2x2", 13, 11, 2, 2, 16, 7, 6, 8,
       {16 * 32, 8 * 16 + 4 * (14 + 14), 8 * 16 + 4 * (14 + 14), 13 * 11 * 4}, {14, 14}, false},
      {"13x5, Y 4x2", 13, 5, 4, 2, 32, 4, 3, 8,
       {32 * 32, 8 * 16 + 4 * (8 + 8 + 16), 8 * 16 + 4 * (8 + 8 + 16), 13 * 5 * 4}, {8, 8, 16},
       true},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    jpeg_reset();
    JpegDecoder& d = jpeg_state;
    d.width = c.width;
    d.height = c.height;
    d.component_count = 3;
    d.mcus_y = 1;
    const int32_t shape[3][5] = {{c.y_h, c.y_v, c.width, c.height, c.y_stride},
                                 {1, 1, c.c_width, c.c_height, c.c_stride},
                                 {1, 1, c.c_width, c.c_height, c.c_stride}};
    for (int i = 0; i < 3; ++i) {
      JpegComponent& ch = d.components[i];
      ch.h_samp = shape[i][0];
      ch.v_samp = shape[i][1];
      ch.plane_width = shape[i][2];
      ch.plane_height = shape[i][3];
      ch.row_stride = shape[i][4];
    }
    {
      AllocatorScope scope;
      allocate_planes();
      ASSERT_EQ(d.status, JPEG_OK);
      EXPECT_EQ(scope.alloc->sizes, c.allocations);
    }
    EXPECT_EQ(d.components[0].stage_count, 0);
    for (int i = 1; i < 3; ++i) {
      std::vector<int32_t> widths;
      for (int s = 0; s < d.components[i].stage_count; ++s)
        widths.push_back(d.components[i].stages[s].out_width);
      EXPECT_EQ(widths, c.stage_widths) << "component " << i;
    }
    const Plane luma = random_plane(c.width, c.height, 1);
    const Plane chroma[2] = {random_plane(c.c_width, c.c_height, 2),
                             random_plane(c.c_width, c.c_height, 3)};
    fill_ring(d.components[0], luma);
    fill_ring(d.components[1], chroma[0]);
    fill_ring(d.components[2], chroma[1]);
    convert_band_rows(d.mcus_y);
    ASSERT_EQ(d.status, JPEG_OK);
    ASSERT_EQ(d.rows_done, c.height);
    Plane doubled[2];
    for (int i = 0; i < 2; ++i) {
      const Plane across_first = double_down(double_across(chroma[i]));
      doubled[i] = c.across_down_across ? double_across(across_first) : across_first;
      if (c.across_down_across) {
        // The order shows in the result: across, across, down differs.
        ASSERT_NE(doubled[i], double_down(double_across(double_across(chroma[i]))));
      }
    }
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int l = luma[y][x], cb = doubled[0][y][x] - 128, cr = doubled[1][y][x] - 128;
        auto clip = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
        const uint8_t* px = d.rgba_pixels + (y * c.width + x) * 4;
        ASSERT_EQ(px[0], clip((l * 256 + 359 * cr + 128) >> 8)) << x << "," << y;
        ASSERT_EQ(px[1], clip((l * 256 - 88 * cb - 183 * cr + 128) >> 8)) << x << "," << y;
        ASSERT_EQ(px[2], clip((l * 256 + 454 * cb + 128) >> 8)) << x << "," << y;
        ASSERT_EQ(px[3], 255) << x << "," << y;
      }
    }
    jpeg_release();
  }
}

// One row of Y, Cb, Cr through ycc_to_rgba_row and its plain twin.
std::vector<uint8_t> convert(const std::vector<uint8_t>& y, const std::vector<uint8_t>& cb,
                             const std::vector<uint8_t>& cr, bool plain) {
  std::vector<uint8_t> rgba(4 * y.size(), 0x5A);
  const int32_t width = static_cast<int32_t>(y.size());
  if (plain) {
    ycc_to_rgba_row_plain(y.data(), cb.data(), cr.data(), width, rgba.data());
  } else {
    ycc_to_rgba_row(y.data(), cb.data(), cr.data(), width, rgba.data());
  }
  return rgba;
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
  // The cases twice in a row of 19: the plain loop alone, and in the vector
  // loop's first sixteen with the tail after them.
  std::vector<uint8_t> y, cb, cr;
  for (int k = 0; k < 19; ++k) {
    const Pixel& p = cases[k % cases.size()];
    y.push_back(static_cast<uint8_t>(p.y));
    cb.push_back(static_cast<uint8_t>(p.cb));
    cr.push_back(static_cast<uint8_t>(p.cr));
  }
  for (bool plain : {false, true}) {
    const std::vector<uint8_t> rgba = convert(y, cb, cr, plain);
    for (size_t k = 0; k < y.size(); ++k) {
      const Pixel& p = cases[k % cases.size()];
      EXPECT_EQ((std::vector<int>{rgba[4 * k], rgba[4 * k + 1], rgba[4 * k + 2], rgba[4 * k + 3]}),
                (std::vector<int>{p.r, p.g, p.b, 255}))
          << "Y " << p.y << " Cb " << p.cb << " Cr " << p.cr << (plain ? " plain" : "");
    }
  }
}

// Every Cb, Cr pair with a spread of Y values, in rows long enough for the
// vector loop and with a plain tail, against the conversion formula; the
// fast path and its plain twin give the same bytes.
TEST(JpegUpsample, ColourConversionOfEveryChromaPair) {
  const int width = 256 + 7;
  auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  int wrong = 0;
  for (int row = 0; row < 256 * 3; ++row) {
    std::vector<uint8_t> y(width), cb(width), cr(width);
    for (int x = 0; x < width; ++x) {
      y[x] = static_cast<uint8_t>((x * 7 + row * 13 + row / 256 * 85) % 256);
      cb[x] = static_cast<uint8_t>(row % 256);
      cr[x] = static_cast<uint8_t>(x % 256);
    }
    const std::vector<uint8_t> rgba = convert(y, cb, cr, false);
    EXPECT_EQ(rgba, convert(y, cb, cr, true)) << "row " << row;
    for (int x = 0; x < width; ++x) {
      const int l = y[x], b = cb[x] - 128, r = cr[x] - 128;
      const int want[4] = {clamp((l * 256 + 128 + 359 * r) >> 8),
                           clamp((l * 256 + 128 - 88 * b - 183 * r) >> 8),
                           clamp((l * 256 + 128 + 454 * b) >> 8), 255};
      for (int c = 0; c < 4; ++c) {
        if (rgba[4 * x + c] != want[c] && ++wrong <= 5) {
          ADD_FAILURE() << "Y " << l << " Cb " << b + 128 << " Cr " << r + 128 << " channel "
                        << c << ": " << int{rgba[4 * x + c]} << ", want " << want[c];
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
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
      EXPECT_TRUE(scope.alloc->sizes.empty());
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

// Each buffer of a colour frame refused in turn: the frame stops there with
// JPEG_OUT_OF_MEMORY, nothing after it is asked for, and no RGBA row exists.
TEST(JpegUpsample, OutOfMemoryOfEachBuffer) {
  const std::vector<uint64_t> sizes = {16 * 32, 8 * 16 + 4 * (14 + 14), 8 * 16 + 4 * (14 + 14),
                                       13 * 11 * 4};
  for (size_t refused = 0; refused < sizes.size(); ++refused) {
    SCOPED_TRACE(refused);
    jpeg_reset();
    JpegDecoder& d = jpeg_state;
    d.width = 13;
    d.height = 11;
    d.component_count = 3;
    d.mcus_y = 1;
    for (int i = 0; i < 3; ++i) {
      JpegComponent& c = d.components[i];
      c.h_samp = c.v_samp = i == 0 ? 2 : 1;
      c.plane_width = i == 0 ? 13 : 7;
      c.plane_height = i == 0 ? 11 : 6;
      c.row_stride = i == 0 ? 16 : 8;
    }
    {
      AllocatorScope scope(0, refused + 1);
      allocate_planes();
      EXPECT_EQ(d.status, JPEG_OUT_OF_MEMORY);
      EXPECT_EQ(scope.alloc->sizes, std::vector<uint64_t>(sizes.begin(), sizes.begin() + refused + 1));
      EXPECT_EQ(d.rgba_pixels, nullptr);
      convert_band_rows(d.mcus_y);
      EXPECT_EQ(d.rows_done, 0);
    }
    jpeg_release();
  }
}

// Unit quantisation, a DC table of fifteen 4-bit codes and an AC table of
// the end of block alone: files of flat blocks, for the tests below.
void dc_only_tables(jpeg_test::JpegLayout* layout, jpeg_test::SymbolWriter* w) {
  using namespace jpeg_test;
  layout->quant = {{0, Bytes(64, 1)}};
  const HuffmanCounts dc{{0, 0, 0, 15}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
  const HuffmanCounts ac{{1}, {0x00}};
  layout->huffman = {{0x00, dc}, {0x10, ac}};
  w->codes[0] = canonical_codes(dc);
  w->codes[2] = canonical_codes(ac);
}

// The same failures through a whole decode of a 13x11 file.
TEST(JpegUpsample, OutOfMemoryThroughDecode) {
  using namespace jpeg_test;
  JpegLayout layout;
  layout.width = 13;
  layout.height = 11;
  layout.frame = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
  layout.scan = {{1, 0x00}, {2, 0x00}, {3, 0x00}};
  SymbolWriter w;
  dc_only_tables(&layout, &w);
  for (int i = 0; i < 6; ++i) {
    w.dc(0, i);
    w.symbol(2, 0x00);
  }
  w.bits.flush();
  const Bytes file = build_jpeg(layout, w.bits.bytes);
  ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OK);
  for (uint64_t fail : {uint64_t{16 * 32}, uint64_t{8 * 16 + 4 * (14 + 14)}, uint64_t{13 * 11 * 4}}) {
    AllocatorScope scope(fail);
    EXPECT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OUT_OF_MEMORY)
        << "refused size " << fail;
    EXPECT_EQ(scope.alloc->fail_size, 0u) << "no buffer of size " << fail << " was asked for";
  }
  jpeg_release();
}

// A buffer whose size does not fit in 32 bits is refused before the
// allocator is asked, whatever the plane's sides multiply to.
TEST(JpegUpsample, BufferBeyondFourGigabytesIsOutOfMemory) {
  jpeg_reset();
  JpegDecoder& d = jpeg_state;
  d.width = 65535;
  d.height = 65535;
  d.component_count = 1;
  d.mcus_y = 8192;
  JpegComponent& c = d.components[0];
  c.h_samp = c.v_samp = 1;
  c.plane_width = 65535;
  c.plane_height = 65535;
  c.row_stride = 65536;  // 65536 x 8192 x 8 rows: exactly 4 GiB
  {
    AllocatorScope scope;
    allocate_planes();
    EXPECT_TRUE(scope.alloc->sizes.empty());
  }
  EXPECT_EQ(d.status, JPEG_OUT_OF_MEMORY);
  EXPECT_EQ(c.samples, nullptr);
  jpeg_reset();
}

// A file of flat blocks (DC only, random levels) in `mcus_y` MCU rows,
// Y sampled y_factors (0xHV), chroma 1x1.
Bytes flat_file(uint8_t y_factors, uint16_t width, uint16_t height, uint32_t seed) {
  using namespace jpeg_test;
  JpegLayout layout;
  layout.width = width;
  layout.height = height;
  layout.frame = {{1, y_factors, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
  layout.scan = {{1, 0x00}, {2, 0x00}, {3, 0x00}};
  SymbolWriter w;
  dc_only_tables(&layout, &w);
  const int h = y_factors >> 4, v = y_factors & 15;
  const int mcus = ((width + 8 * h - 1) / (8 * h)) * ((height + 8 * v - 1) / (8 * v));
  std::mt19937 rng(seed);
  int32_t predictor[3] = {0, 0, 0};
  for (int m = 0; m < mcus; ++m) {
    for (int comp = 0; comp < 3; ++comp) {
      for (int b = 0; b < (comp == 0 ? h * v : 1); ++b) {
        const int32_t level = static_cast<int32_t>(rng() % 801) - 400;
        w.dc(0, level - predictor[comp]);
        predictor[comp] = level;
        w.symbol(2, 0x00);
      }
    }
  }
  w.bits.flush();
  return build_jpeg(layout, w.bits.bytes);
}

// Walks the markers of `file` as the decoder does, but gives every component
// its whole plane as its ring and no RGBA buffer, so that the scan leaves
// the planes whole and converts nothing.
bool decode_whole_planes(const Bytes& file) {
  jpeg_release();
  JpegDecoder& d = jpeg_state;
  d.input = file.data();
  d.input_left = static_cast<int32_t>(file.size());
  skip_input(2);
  while (d.status == JPEG_OK && !d.scan_done && d.input_left >= 2 && d.input[0] == 0xFF) {
    const uint8_t marker = d.input[1];
    skip_input(2);
    if (marker == 0xC0) {
      parse_frame_header();
      if (d.status != JPEG_OK) return false;
      for (int i = 0; i < d.component_count; ++i) {
        JpegComponent& c = d.components[i];
        jpeg_deallocate(c.samples);
        c.ring_rows = d.mcus_y * 8 * c.v_samp;
        c.stage_count = 0;
        c.samples = jpeg_allocate(static_cast<uint64_t>(c.row_stride) * c.ring_rows);
      }
      jpeg_deallocate(d.rgba_pixels);
      d.rgba_pixels = nullptr;
    } else if (marker == 0xC4) {
      parse_huffman_tables();
    } else if (marker == 0xDA) {
      parse_scan();
    } else if (marker == 0xDB) {
      parse_quant_tables();
    } else if (marker == 0xDD) {
      parse_restart_interval();
    } else {
      skip_segment();
    }
  }
  return d.status == JPEG_OK && d.scan_done;
}

// The band decode against the whole planes of the same file doubled pass by
// pass (across while narrower, then down while shorter, and again) and
// converted by the formula: every RGBA byte agrees. Files of many MCU rows
// and of every sampling the fixtures have, and flat-block files whose
// chroma is doubled down twice, so that the ring's seams and the image's top
// and bottom rows are all met.
TEST(JpegUpsample, BandsGiveTheBytesOfWholePlanePasses) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg")) {
    std::ifstream in(e.path(), std::ios::binary);
    files.emplace_back(e.path().filename().string(),
                       Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  files.emplace_back("flat Y 4x4, 70x150", flat_file(0x44, 70, 150, 1));
  files.emplace_back("flat Y 1x4, 19x161", flat_file(0x14, 19, 161, 2));
  files.emplace_back("flat Y 2x4, 45x97", flat_file(0x24, 45, 97, 3));
  files.emplace_back("flat Y 2x2, 23x200", flat_file(0x22, 23, 200, 4));
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.first);
    const Bytes& file = f.second;
    ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OK);
    if (!jpeg_is_color()) continue;
    const int32_t width = jpeg_width(), height = jpeg_height();
    const std::vector<uint8_t> bands(jpeg_image(), jpeg_image() + jpeg_image_size());
    ASSERT_TRUE(decode_whole_planes(file));
    Plane planes[3];
    for (int i = 0; i < 3; ++i) {
      const JpegComponent& c = jpeg_state.components[i];
      Plane p(c.plane_height, std::vector<int>(c.plane_width));
      for (int y = 0; y < c.plane_height; ++y)
        for (int x = 0; x < c.plane_width; ++x) p[y][x] = c.samples[y * c.row_stride + x];
      while (static_cast<int32_t>(p[0].size()) < width || static_cast<int32_t>(p.size()) < height) {
        if (static_cast<int32_t>(p[0].size()) < width) p = double_across(p);
        if (static_cast<int32_t>(p.size()) < height) p = double_down(p);
      }
      planes[i] = p;
    }
    jpeg_release();
    auto clip = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int l = planes[0][y][x], cb = planes[1][y][x] - 128, cr = planes[2][y][x] - 128;
        const int want[4] = {clip((l * 256 + 359 * cr + 128) >> 8),
                             clip((l * 256 - 88 * cb - 183 * cr + 128) >> 8),
                             clip((l * 256 + 454 * cb + 128) >> 8), 255};
        for (int k = 0; k < 4; ++k) {
          if (bands[(static_cast<size_t>(y) * width + x) * 4 + k] != want[k] && ++wrong <= 3) {
            ADD_FAILURE() << "pixel " << x << "," << y << " byte " << k;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    ++compared;
  }
  EXPECT_GE(compared, 24) << "the colour fixtures and the flat-block files";
}

}  // namespace
