// The bit reader, Huffman decoding, block decoding and the scan: the reader
// on hand-filled decoder state, and whole scans built byte by byte, whose
// blocks are flat (only the DC factor is non-zero) so that every block's
// value shows the DC predictor it was decoded with.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jpeg/decoder.h"
#include "support/jpeg_builder.h"

using namespace jpeg_test;

using namespace jpeg_detail;

namespace {

// 15 four-bit codes for the sizes 0..14: the all-ones code is left free.
const HuffmanCounts kDcFree{{0, 0, 0, 15}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
// Four-bit AC codes; the all-ones code is left free.
const HuffmanCounts kAcFree{{0, 0, 0, 9}, {0x00, 0x01, 0x11, 0xF0, 0xE1, 0x10, 0xF1, 0x02, 0x21}};
// Two one-bit codes fill the code space: 1-bits decode as size 1 value +1.
const HuffmanCounts kDcFull{{2}, {0x00, 0x01}};
// "0" is run 0 size 1, "1" is the end of block: 1-bits end every block.
const HuffmanCounts kAcFull{{2}, {0x01, 0x00}};
// Eight-bit AC codes for the runs and sizes the block cases use.
const HuffmanCounts kAcRuns{{0, 0, 0, 0, 0, 0, 0, 8}, {0x00, 0xF0, 0x03, 0x14, 0x41, 0x22, 0xE3, 0x91}};
// A DC table whose size-3 symbol carries a high nibble (0x13, above 15): no
// DC difference has a size above 15, so the table is refused.
const HuffmanCounts kDcHighNibble{{0, 0, 0, 4}, {0x00, 0x01, 0x13, 0x04}};

// Only the DC factor is non-zero, and it is 8, so a block decodes to 64
// samples of 128 + its DC predictor.
Bytes flat_quant() {
  Bytes q(64, 0);
  q[0] = 8;
  return q;
}

enum class Tables { kFree, kFull, kHighNibble };

JpegLayout grey_layout(int blocks_x, Tables tables, int restart_interval) {
  JpegLayout layout;
  layout.width = static_cast<uint16_t>(8 * blocks_x);
  layout.height = 8;
  layout.quant = {{0, flat_quant()}};
  const HuffmanCounts& dc = tables == Tables::kFull ? kDcFull
                          : tables == Tables::kHighNibble ? kDcHighNibble
                                                          : kDcFree;
  const HuffmanCounts& ac = tables == Tables::kFull ? kAcFull : kAcFree;
  layout.huffman = {{0x00, dc}, {0x10, ac}};
  layout.restart_interval = restart_interval;
  return layout;
}

SymbolWriter writer_for(const JpegLayout& layout) {
  SymbolWriter w;
  for (const auto& h : layout.huffman) {
    const int slot = (h.first >> 4) * 2 + (h.first & 15);
    w.codes[slot] = canonical_codes(h.second);
  }
  return w;
}

// A DC difference followed by an end of block.
void flat_block(SymbolWriter& w, int32_t diff, int dc_slot = 0, int ac_slot = 2) {
  w.dc(dc_slot, diff);
  w.symbol(ac_slot, 0x00);
}

// The value of the flat 8x8 block at block position (bx, by), or -1 when the
// block is not flat.
int block_value(const uint8_t* plane, int32_t stride, int bx, int by) {
  const uint8_t* p = plane + static_cast<ptrdiff_t>(8 * by) * stride + 8 * bx;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (p[y * stride + x] != p[0]) return -1;
  return p[0];
}

struct ScanCase {
  const char* name;
  int blocks;
  Tables tables;
  int restart_interval;  // -1: no DRI segment
  std::function<void(SymbolWriter&)> write;
  int32_t expected;
  std::vector<int> values;  // block values left to right; empty: not checked
};

TEST(JpegScan, EntropyCodedDataCases) {
  const std::vector<ScanCase> cases = {
      {"DC differences accumulate", 4, Tables::kFree, -1,
       [](SymbolWriter& w) { for (int d : {5, -3, 0, 100}) flat_block(w, d); },
       JPEG_OK, {133, 130, 130, 230}},
      {"magnitudes: size 1 bits 0 and 1, size 3 bits 010 and 101", 4, Tables::kFree, -1,
       [](SymbolWriter& w) {
         for (int d : {-1, 1, -5, 5}) flat_block(w, d);
       },
       JPEG_OK, {127, 128, 123, 128}},
      {"a DC symbol with a high nibble refuses its table", 2, Tables::kHighNibble, -1,
       [](SymbolWriter& w) {
         w.value(0, 0x13, 5);
         w.symbol(2, 0x00);
         w.value(0, 0x13, -7);
         w.symbol(2, 0x00);
       },
       JPEG_SYNTAX_ERROR, {}},
      {"data ending mid-scan, all-ones code free", 4, Tables::kFree, -1,
       [](SymbolWriter& w) { flat_block(w, 3); flat_block(w, 3); w.bits.flush(); },
       JPEG_SYNTAX_ERROR, {}},
      {"data ending mid-scan, code space full: 1-bits go on decoding", 4, Tables::kFull, -1,
       [](SymbolWriter& w) { flat_block(w, 1); flat_block(w, 0); w.bits.flush(); },
       JPEG_OK, {129, 129, 130, 131}},
      {"EOI mid-scan, all-ones code free", 4, Tables::kFree, -1,
       [](SymbolWriter& w) { flat_block(w, 3); w.bits.raw({0xFF, 0xD9}); flat_block(w, 1); flat_block(w, 1); flat_block(w, 1); w.bits.flush(); },
       JPEG_SYNTAX_ERROR, {}},
      {"EOI mid-scan, code space full: bytes after it are never read", 4, Tables::kFull, -1,
       [](SymbolWriter& w) { flat_block(w, -1); flat_block(w, -1); w.bits.raw({0xFF, 0xD9, 0x00, 0x00, 0x00}); },
       JPEG_OK, {127, 126, 127, 128}},
      {"RST0..RST7 then RST0 again, predictors reset", 10, Tables::kFree, 1,
       [](SymbolWriter& w) {
         for (int i = 0; i < 10; ++i) {
           flat_block(w, i + 1);
           if (i < 9) w.bits.raw({0xFF, static_cast<uint8_t>(0xD0 + (i & 7))});
         }
       },
       JPEG_OK, {129, 130, 131, 132, 133, 134, 135, 136, 137, 138}},
      {"RST1 where RST0 is expected", 2, Tables::kFree, 1,
       [](SymbolWriter& w) { flat_block(w, 1); w.bits.raw({0xFF, 0xD1}); flat_block(w, 1); },
       JPEG_SYNTAX_ERROR, {}},
      {"RST8 does not exist: the ninth marker must be RST0", 10, Tables::kFree, 1,
       [](SymbolWriter& w) {
         for (int i = 0; i < 10; ++i) {
           flat_block(w, 1);
           if (i < 9) w.bits.raw({0xFF, static_cast<uint8_t>(i < 8 ? 0xD0 + i : 0xD1)});
         }
       },
       JPEG_SYNTAX_ERROR, {}},
      {"interval 2 with 5 MCUs: RST0, RST1 and nothing at the end", 5, Tables::kFree, 2,
       [](SymbolWriter& w) {
         flat_block(w, 3); flat_block(w, 3); w.bits.raw({0xFF, 0xD0});
         flat_block(w, 3); flat_block(w, 3); w.bits.raw({0xFF, 0xD1});
         flat_block(w, 3); w.bits.raw({0xFF, 0xD9});
       },
       JPEG_OK, {131, 134, 131, 134, 131}},
      {"interval 2 with 4 MCUs: no marker after the last MCU", 4, Tables::kFree, 2,
       [](SymbolWriter& w) {
         flat_block(w, 3); flat_block(w, 3); w.bits.raw({0xFF, 0xD0});
         flat_block(w, 3); flat_block(w, 3); w.bits.raw({0xFF, 0xD9});
       },
       JPEG_OK, {131, 134, 131, 134}},
      {"DRI with a scan that has no markers", 4, Tables::kFree, 2,
       [](SymbolWriter& w) { for (int i = 0; i < 4; ++i) flat_block(w, 3); },
       JPEG_SYNTAX_ERROR, {}},
      {"restart marker bytes without a restart interval are data bits", 2, Tables::kFree, 0,
       [](SymbolWriter& w) { flat_block(w, 3); w.bits.raw({0xFF, 0xD0}); flat_block(w, 3); },
       JPEG_SYNTAX_ERROR, {}},
      {"0xFF 0xC4 inside the data", 3, Tables::kFree, -1,
       [](SymbolWriter& w) { flat_block(w, 3); w.bits.raw({0xFF, 0xC4}); flat_block(w, 3); flat_block(w, 3); },
       JPEG_SYNTAX_ERROR, {}},
      {"0xFF as the last byte of the data", 2, Tables::kFree, -1,
       [](SymbolWriter& w) { flat_block(w, 0); w.bits.raw({0xFF}); },
       JPEG_SYNTAX_ERROR, {}},
      {"ZRL at k = 47 reaches 63 and ends the block without EOB", 2, Tables::kFree, -1,
       [](SymbolWriter& w) {
         w.dc(0, 0);
         w.symbol(2, 0xF0); w.symbol(2, 0xF0); w.value(2, 0xE1, 1); w.symbol(2, 0xF0);
         flat_block(w, 5);
       },
       JPEG_OK, {128, 133}},
      {"ZRL at k = 48 passes 63", 2, Tables::kFree, -1,
       [](SymbolWriter& w) {
         w.dc(0, 0);
         w.symbol(2, 0xF0); w.symbol(2, 0xF0); w.value(2, 0xF1, 1); w.symbol(2, 0xF0);
         flat_block(w, 5);
       },
       JPEG_SYNTAX_ERROR, {}},
      {"a run with a value past 63", 2, Tables::kFree, -1,
       [](SymbolWriter& w) {
         w.dc(0, 0);
         for (int i = 0; i < 3; ++i) w.symbol(2, 0xF0);
         w.value(2, 0xF1, -1);
         flat_block(w, 5);
       },
       JPEG_SYNTAX_ERROR, {}},
      {"63 single coefficients end the block without EOB", 2, Tables::kFree, -1,
       [](SymbolWriter& w) {
         w.dc(0, 2);
         for (int i = 0; i < 63; ++i) w.value(2, 0x01, i % 2 ? 1 : -1);
         flat_block(w, 5);
       },
       JPEG_OK, {130, 135}},
      {"AC symbol 0x10 (run 1, size 0)", 2, Tables::kFree, -1,
       [](SymbolWriter& w) { w.dc(0, 0); w.symbol(2, 0x10); w.symbol(2, 0x00); flat_block(w, 5); },
       JPEG_SYNTAX_ERROR, {}},
  };

  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const JpegLayout layout = grey_layout(c.blocks, c.tables, c.restart_interval);
    SymbolWriter w = writer_for(layout);
    c.write(w);
    w.bits.flush();
    const Bytes file = build_jpeg(layout, w.bits.bytes);
    ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), c.expected);
    if (c.expected == JPEG_OK) {
      ASSERT_EQ(jpeg_is_color(), 0);
      ASSERT_EQ(jpeg_image_size(), 64 * c.blocks);
      std::vector<int> values;
      for (int b = 0; b < c.blocks; ++b) values.push_back(block_value(jpeg_image(), 8 * c.blocks, b, 0));
      EXPECT_EQ(values, c.values);
    }
    jpeg_release();
  }
}

TEST(JpegScan, StuffedFfBytesAreData) {
  for (uint8_t stuffing : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SCOPED_TRACE(stuffing);
    const JpegLayout layout = grey_layout(4, Tables::kFree, -1);
    SymbolWriter w = writer_for(layout);
    w.bits.stuffing = stuffing;
    // 0 + EOB is one byte; 4095 has twelve 1-bits, of which eight fill a byte.
    for (int d : {0, 4095, -4095, -100}) flat_block(w, d);
    w.bits.flush();
    ASSERT_GT(w.bits.stuffed, 0);
    const Bytes file = build_jpeg(layout, w.bits.bytes);
    ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OK);
    std::vector<int> values;
    for (int b = 0; b < 4; ++b) values.push_back(block_value(jpeg_image(), 32, b, 0));
    EXPECT_EQ(values, (std::vector<int>{128, 255, 128, 28}));
    jpeg_release();
  }
}

TEST(JpegScan, HeaderRefusals) {
  const std::vector<FrameComponent> ycc{{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
  struct HeaderCase {
    const char* name;
    std::function<void(JpegLayout&)> change;
    int32_t expected;
  };
  const std::vector<HeaderCase> cases = {
      {"a valid three-component scan", [](JpegLayout&) {}, JPEG_OK},
      {"components listed Cb, Y, Cr", [](JpegLayout& s) { std::swap(s.scan[0], s.scan[1]); }, JPEG_SYNTAX_ERROR},
      {"one component of three", [](JpegLayout& s) { s.scan.resize(1); }, JPEG_UNSUPPORTED},
      {"header one byte short", [](JpegLayout& s) { s.scan_trim = 1; }, JPEG_SYNTAX_ERROR},
      {"spectral selection 1..63", [](JpegLayout& s) { s.spectral_start = 1; }, JPEG_UNSUPPORTED},
      {"spectral selection 0..62", [](JpegLayout& s) { s.spectral_end = 62; }, JPEG_UNSUPPORTED},
      {"successive approximation", [](JpegLayout& s) { s.approximation = 0x01; }, JPEG_UNSUPPORTED},
      {"table byte 0x20 (DC table 2)", [](JpegLayout& s) { s.scan[1].tables = 0x20; }, JPEG_SYNTAX_ERROR},
      {"table byte 0x02 (AC table 2)", [](JpegLayout& s) { s.scan[2].tables = 0x02; }, JPEG_SYNTAX_ERROR},
      {"tables 1 that no DHT defined", [](JpegLayout& s) { s.scan[0].tables = 0x11; }, JPEG_SYNTAX_ERROR},
      {"scan before the frame naming components", [](JpegLayout& s) { s.scan_before_frame = true; }, JPEG_UNSUPPORTED},
      {"scan before the frame naming none",
       [](JpegLayout& s) { s.scan_before_frame = true; s.scan.clear(); }, JPEG_SYNTAX_ERROR},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    JpegLayout layout = grey_layout(1, Tables::kFree, -1);
    layout.frame = ycc;
    layout.scan = {{1, 0x00}, {2, 0x00}, {3, 0x00}};
    c.change(layout);
    SymbolWriter w = writer_for(layout);
    for (int i = 0; i < 3; ++i) flat_block(w, 1);
    w.bits.flush();
    const Bytes file = build_jpeg(layout, w.bits.bytes);
    EXPECT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), c.expected);
    jpeg_release();
  }
}

// The blocks of an MCU go to their own planes at their own places: with all
// factors 1 each component gets one block per MCU; with Y at 2x2 the MCU is
// Y top-left, top-right, bottom-left, bottom-right, then Cb, then Cr.
TEST(JpegScan, BlockOrderInTheMcu) {
  struct OrderCase {
    const char* name;
    uint8_t y_sampling;
    uint16_t width, height;
    std::vector<std::vector<int>> diffs;  // per MCU, blocks in decoding order
    std::vector<int> y_blocks;            // Y plane blocks in raster order
    std::vector<int> cb_blocks, cr_blocks;
  };
  const std::vector<OrderCase> cases = {
      {"all 1x1", 0x11, 16, 8, {{10, -20, 40}, {10, 30, -50}}, {138, 148}, {108, 138}, {168, 118}},
      {"Y 2x2", 0x22, 32, 16, {{1, 2, 3, 4, 10, -10}, {5, 6, 7, 8, 0, 0}},
       {129, 131, 143, 149, 134, 138, 156, 164}, {138}, {118}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    JpegLayout layout = grey_layout(1, Tables::kFree, -1);
    layout.width = c.width;
    layout.height = c.height;
    layout.frame = {{1, c.y_sampling, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
    layout.scan = {{1, 0x00}, {2, 0x00}, {3, 0x00}};
    SymbolWriter w = writer_for(layout);
    for (const auto& mcu : c.diffs)
      for (int d : mcu) flat_block(w, d);
    w.bits.flush();
    const Bytes file = build_jpeg(layout, w.bits.bytes);
    // The planes as the scan left them (one MCU row: the first band of each
    // ring): a finished colour decode frees them once they have become RGBA.
    jpeg_release();
    jpeg_state.input = file.data();
    jpeg_state.input_left = static_cast<int32_t>(file.size());
    skip_input(2);
    walk_markers();
    ASSERT_EQ(jpeg_state.status, JPEG_OK);
    ASSERT_TRUE(jpeg_state.scan_done);
    const JpegComponent& y = jpeg_state.components[0];
    std::vector<int> y_blocks;
    for (int by = 0; by < c.height / 8; ++by)
      for (int bx = 0; bx < c.width / 8; ++bx) y_blocks.push_back(block_value(y.samples, y.row_stride, bx, by));
    EXPECT_EQ(y_blocks, c.y_blocks);
    // A chroma plane is either flat (one value listed) or has one value per
    // block along its one row of blocks.
    for (int i = 1; i < 3; ++i) {
      const JpegComponent& ch = jpeg_state.components[i];
      const std::vector<int>& want = i == 1 ? c.cb_blocks : c.cr_blocks;
      std::vector<int> got;
      if (want.size() == 1) {
        bool flat = true;
        for (int yy = 0; yy < ch.plane_height; ++yy)
          for (int xx = 0; xx < ch.plane_width; ++xx) flat &= ch.samples[yy * ch.row_stride + xx] == want[0];
        got.push_back(flat ? want[0] : -1);
      } else {
        for (int bx = 0; bx < c.width / 8; ++bx) got.push_back(block_value(ch.samples, ch.row_stride, bx, 0));
      }
      EXPECT_EQ(got, want) << "component " << i;
    }
    // The whole decode keeps only the RGBA pixels.
    ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OK);
    for (const JpegComponent& ch : jpeg_state.components) EXPECT_EQ(ch.samples, nullptr);
    EXPECT_EQ(jpeg_image(), jpeg_state.rgba_pixels);
    EXPECT_NE(jpeg_image(), nullptr);
    jpeg_release();
  }
}

// --- the bit reader and the code reader on hand-filled state

void set_input(const Bytes& data) {
  jpeg_reset();
  jpeg_state.input = data.data();
  jpeg_state.input_left = static_cast<int32_t>(data.size());
}

TEST(JpegBitReader, Cases) {
  enum Op { kTake, kPeek, kDrop, kAlign };
  struct Step {
    Op op;
    int32_t n;
    int32_t expected;
  };
  struct BitCase {
    const char* name;
    Bytes data;
    std::vector<Step> steps;
    int32_t status;
    int32_t input_left;
  };
  const std::vector<BitCase> cases = {
      {"bits across bytes, first bit highest", {0xA5, 0x3C}, {{kTake, 4, 0xA}, {kTake, 8, 0x53}, {kTake, 4, 0xC}}, JPEG_OK, 0},
      {"0xFF 0x00 is one data byte", {0xFF, 0x00, 0x12}, {{kTake, 8, 0xFF}, {kTake, 8, 0x12}}, JPEG_OK, 0},
      {"0xFF 0xFF is one data byte", {0xFF, 0xFF, 0x12}, {{kTake, 8, 0xFF}, {kTake, 8, 0x12}}, JPEG_OK, 0},
      {"past the end come 1-bits", {0x80}, {{kTake, 1, 1}, {kTake, 7, 0}, {kTake, 16, 0xFFFF}, {kTake, 3, 7}}, JPEG_OK, 0},
      {"EOI ends the data", {0xAB, 0xFF, 0xD9, 0xCD}, {{kTake, 8, 0xAB}, {kTake, 16, 0xFFFF}, {kTake, 16, 0xFFFF}}, JPEG_OK, 0},
      {"a restart marker stays as 16 bits", {0x12, 0xFF, 0xD5, 0x34}, {{kTake, 8, 0x12}, {kTake, 16, 0xFFD5}, {kTake, 8, 0x34}}, JPEG_OK, 0},
      {"0xFF 0xC4 is a fault", {0x12, 0xFF, 0xC4, 0x00}, {{kTake, 8, 0x12}, {kTake, 8, 0xFF}}, JPEG_SYNTAX_ERROR, 1},
      {"0xFF as the last byte is a fault but stays data", {0x12, 0xFF}, {{kTake, 8, 0x12}, {kTake, 8, 0xFF}}, JPEG_SYNTAX_ERROR, 0},
      {"peek of 0 bits fetches nothing", {0x12, 0x34}, {{kPeek, 0, 0}}, JPEG_OK, 2},
      {"peek does not consume; fetches only what is asked", {0x12, 0x34, 0x56}, {{kPeek, 4, 1}, {kPeek, 8, 0x12}, {kTake, 12, 0x123}}, JPEG_OK, 1},
      {"drop then take", {0xF0, 0x0F}, {{kDrop, 4, 0}, {kTake, 8, 0x00}, {kTake, 4, 0xF}}, JPEG_OK, 0},
      {"align drops the rest of the byte", {0xA5, 0x3C}, {{kTake, 3, 5}, {kAlign, 0, 0}, {kTake, 8, 0x3C}}, JPEG_OK, 0},
      {"align keeps whole bytes read ahead", {0xA5, 0x3C, 0x7E}, {{kPeek, 16, 0xA53C}, {kTake, 3, 5}, {kAlign, 0, 0}, {kTake, 8, 0x3C}, {kTake, 8, 0x7E}}, JPEG_OK, 0},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_input(c.data);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.op) {
        case kTake: EXPECT_EQ(take_bits(s.n), s.expected) << "step " << i; break;
        case kPeek: EXPECT_EQ(peek_bits(s.n), s.expected) << "step " << i; break;
        case kDrop: drop_bits(s.n); break;
        case kAlign: align_to_byte(); break;
      }
      EXPECT_LE(jpeg_state.bit_count, 31);
    }
    EXPECT_EQ(jpeg_state.status, c.status);
    EXPECT_EQ(jpeg_state.input_left, c.input_left);
  }
  jpeg_reset();
}

void load_table(uint8_t class_index, const HuffmanCounts& layout) {
  Bytes segment{0, static_cast<uint8_t>(2 + 17 + layout.symbols.size()), class_index};
  segment.insert(segment.end(), layout.counts, layout.counts + 16);
  segment.insert(segment.end(), layout.symbols.begin(), layout.symbols.end());
  jpeg_state.input = segment.data();
  jpeg_state.input_left = static_cast<int32_t>(segment.size());
  parse_huffman_tables();
  ASSERT_EQ(jpeg_state.status, JPEG_OK);
  build_huffman_tables();
}

TEST(JpegBitReader, ReadCode) {
  struct CodeCase {
    const char* name;
    Bytes data;
    int32_t value;
    int symbol;        // -1: none delivered
    int32_t consumed;  // bits
    int32_t status;
  };
  const std::vector<CodeCase> cases = {
      {"size 0", {0x0F, 0xF0}, 0, 0, 4, JPEG_OK},
      {"size 1, bit 0 is -1", {0x10, 0xF0}, -1, 1, 5, JPEG_OK},
      {"size 1, bit 1 is +1", {0x18, 0xF0}, 1, 1, 5, JPEG_OK},
      {"size 3, bits 010 are -5", {0x34, 0xF0}, -5, 3, 7, JPEG_OK},
      {"size 3, bits 101 are +5", {0x3A, 0xF0}, 5, 3, 7, JPEG_OK},
      {"size 14 reaches past the peeked 16 bits", {0xEF, 0xFE, 0xC0}, 0x3FFB, 14, 18, JPEG_OK},
      {"no code for 1111", {0xF0, 0x00}, 0, -1, 0, JPEG_SYNTAX_ERROR},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    jpeg_reset();
    load_table(0x00, kDcFree);
    jpeg_state.input = c.data.data();
    jpeg_state.input_left = static_cast<int32_t>(c.data.size());
    uint8_t symbol = 0xAA;
    EXPECT_EQ(read_code(0, &symbol), c.value);
    EXPECT_EQ(symbol, c.symbol < 0 ? 0xAA : c.symbol);
    const int32_t fetched = 8 * (static_cast<int32_t>(c.data.size()) - jpeg_state.input_left);
    EXPECT_EQ(fetched - jpeg_state.bit_count, c.consumed);
    EXPECT_EQ(jpeg_state.status, c.status);
  }
  jpeg_reset();
}

// A cleared record with a DC and an AC table loaded (class and slot byte as
// in DHT: class << 4 | slot) and quantisation table `quant_slot` filled with
// factor(i), and component 0 set up to decode blocks with them into rows
// `stride` apart.
JpegComponent& block_component(const HuffmanCounts& dc, uint8_t dc_class, const HuffmanCounts& ac,
                               uint8_t ac_class, int32_t quant_slot, int (*factor)(int),
                               int32_t stride) {
  jpeg_reset();
  load_table(dc_class, dc);
  load_table(ac_class, ac);
  for (int i = 0; i < 64; ++i) jpeg_state.quant_tables[quant_slot][i] = static_cast<uint8_t>(factor(i));
  JpegComponent& comp = jpeg_state.components[0];
  comp.quant_table = quant_slot;
  comp.dc_table = dc_class & 1;
  comp.ac_table = 2 + (ac_class & 1);
  comp.row_stride = stride;
  return comp;
}

TEST(JpegBlock, ZigzagIsTheDiagonalWalk) {
  int k = 0;
  for (int sum = 0; sum <= 14; ++sum) {
    for (int i = 0; i <= sum; ++i) {
      // Odd diagonals run down-left from the top row, even ones up-right.
      const int row = sum % 2 ? i : sum - i;
      const int col = sum - row;
      if (row > 7 || col > 7) continue;
      EXPECT_EQ(ZIGZAG[k], 8 * row + col) << "k " << k;
      ++k;
    }
  }
  EXPECT_EQ(k, 64);
}

// One block with its DC and one AC coefficient goes through dequantisation
// and the inverse DCT into the plane; the expected plane comes from the
// transform of the block built directly in natural order.
TEST(JpegBlock, DequantisesIntoNaturalOrder) {
  struct BlockCase {
    const char* name;
    int32_t predictor;  // before the block
    int32_t dc_diff;
    int k;  // zigzag position of the AC coefficient
    int32_t ac;
  };
  const std::vector<BlockCase> cases = {
      {"k 1", 0, 3, 1, -7},
      {"k 2", 5, -2, 2, 9},
      {"k 5", 0, 1, 5, 1},
      {"k 35", 0, 0, 35, -3},
      {"k 63", 2, 2, 63, 5},
      {"DC predictor wraps", INT32_MAX - 10, 1000, 10, 1},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    JpegComponent& comp = block_component(kDcFree, 0x00, kAcRuns, 0x11, 2,
                                          [](int i) { return 200 + i % 50; }, 11);
    comp.dc_predictor = c.predictor;

    SymbolWriter w;
    w.codes[0] = canonical_codes(kDcFree);
    w.codes[3] = canonical_codes(kAcRuns);
    w.dc(0, c.dc_diff);
    int k = 0;
    while (c.k - k > 16) {
      w.symbol(3, 0xF0);
      k += 16;
    }
    const int run = c.k - k - 1;
    const uint8_t size = SymbolWriter::size_of(c.ac);
    ASSERT_TRUE(w.codes[3].count(static_cast<uint8_t>(run << 4 | size))) << "no code for run " << run;
    w.value(3, static_cast<uint8_t>(run << 4 | size), c.ac);
    if (c.k < 63) w.symbol(3, 0x00);
    w.bits.flush();
    jpeg_state.input = w.bits.bytes.data();
    jpeg_state.input_left = static_cast<int32_t>(w.bits.bytes.size());

    std::vector<uint8_t> plane(11 * 9, 0xEE), want(11 * 9, 0xEE);
    read_block(comp, plane.data() + 11 + 1);
    ASSERT_EQ(jpeg_state.status, JPEG_OK);
    const uint32_t predictor = static_cast<uint32_t>(c.predictor) + static_cast<uint32_t>(c.dc_diff);
    EXPECT_EQ(comp.dc_predictor, static_cast<int32_t>(predictor));

    int32_t block[64] = {};
    block[0] = static_cast<int32_t>(predictor * jpeg_state.quant_tables[2][0]);
    int row = 0, col = 0;  // natural position of zigzag k, found by walking
    for (int step = 0, r = 0, cc = 0; step <= c.k; ++step) {
      row = r;
      col = cc;
      if ((r + cc) % 2 == 0) {  // moving up-right
        if (cc == 7) ++r; else if (r == 0) ++cc; else { --r; ++cc; }
      } else {  // moving down-left
        if (r == 7) ++cc; else if (cc == 0) ++r; else { ++r; --cc; }
      }
    }
    block[8 * row + col] = c.ac * jpeg_state.quant_tables[2][c.k];
    for (int r = 0; r < 8; ++r) idct_row(block + 8 * r);
    for (int j = 0; j < 8; ++j) idct_column(block + j, want.data() + 11 + 1 + j, 11);
    EXPECT_EQ(plane, want);
  }
  jpeg_reset();
}

// The block decoder's 64-bit refill against its byte-by-byte twin: the same
// blocks, faults and following bits from streams that put stuffed bytes,
// restart markers, an EOI, a bad marker, a trailing 0xFF and the end of the
// data at every distance from a refill. The tables fill their code space, so
// that random bits are codes of every length from 1 to 16.
TEST(JpegBlock, WideRefillReadsAsByteByByte) {
  // Lengths 1..10 once and 11 twice: sizes 0..11.
  const HuffmanCounts dc{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2},
                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  // Lengths 2..15 twice and 16 four times, the end of block among the
  // shortest; 0x20 (size 0, run 2) is a fault.
  const HuffmanCounts ac{{0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4},
                         {0x00, 0x01, 0x02, 0x11, 0x03, 0x21, 0xF0, 0x04, 0x12, 0x31, 0x05,
                          0x06, 0x41, 0x13, 0x07, 0x08, 0x22, 0x51, 0x09, 0x0A, 0x61, 0x14,
                          0x32, 0x0B, 0x71, 0x23, 0x0C, 0x0D, 0xA1, 0x0E, 0x0F, 0x20}};
  enum Mark { kStuffOnly, kRestarts, kEoi, kBadMarker, kTrailingFf, kFfFf };
  std::mt19937 rng(2024);
  struct Stream {
    std::string name;
    Bytes data;
  };
  std::vector<Stream> streams;
  for (int mark = kStuffOnly; mark <= kFfFf; ++mark) {
    for (size_t size : {size_t{1}, size_t{7}, size_t{9}, size_t{40}, size_t{3000}}) {
      Bytes data;
      for (size_t i = 0; i < size; ++i) {
        const uint8_t b = static_cast<uint8_t>(rng() % 24 == 0 ? 0xFF : rng());
        data.push_back(b);
        if (b == 0xFF && i + 1 < size) {
          const uint32_t pick = rng() % 16;
          if (mark == kRestarts && pick < 4) {
            data.push_back(static_cast<uint8_t>(0xD0 + rng() % 8));
          } else if (mark == kEoi && pick == 0) {
            data.push_back(0xD9);
          } else if (mark == kBadMarker && pick == 0) {
            data.push_back(0xC4);
          } else if (mark == kFfFf && pick < 4) {
            data.push_back(0xFF);
          } else {
            data.push_back(0x00);
          }
        }
      }
      if (mark == kTrailingFf) data.push_back(0xFF);
      streams.push_back({"mark " + std::to_string(mark) + ", " + std::to_string(size) + " bytes",
                         data});
    }
  }
  struct Outcome {
    std::vector<Bytes> planes;
    std::vector<int32_t> predictors;
    int32_t status = 0;
    std::vector<int32_t> next_bits;
  };
  auto run = [&](const Bytes& data, void (*decode)(JpegComponent&, uint8_t*)) {
    JpegComponent& comp = block_component(dc, 0x00, ac, 0x10, 0, [](int i) { return 1 + i % 7; }, 8);
    jpeg_state.input = data.data();
    jpeg_state.input_left = static_cast<int32_t>(data.size());
    Outcome o;
    for (int block = 0; block < 2000 && jpeg_state.status == JPEG_OK; ++block) {
      Bytes plane(64);
      decode(comp, plane.data());
      EXPECT_LE(jpeg_state.bit_count, 31);
      EXPECT_GE(jpeg_state.input_left, 0);
      o.planes.push_back(plane);
      o.predictors.push_back(comp.dc_predictor);
    }
    o.status = jpeg_state.status;
    for (int i = 0; i < 6; ++i) o.next_bits.push_back(take_bits(13));
    return o;
  };
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.name);
    const Outcome wide = run(st.data, read_block);
    const Outcome plain = run(st.data, read_block_plain);
    EXPECT_EQ(wide.planes, plain.planes);
    EXPECT_EQ(wide.predictors, plain.predictors);
    EXPECT_EQ(wide.status, plain.status);
    EXPECT_EQ(wide.next_bits, plain.next_bits);
  }
  jpeg_reset();
}

}  // namespace
