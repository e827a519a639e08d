// The decoder entry, the marker walk and the frame, Huffman, quantisation and
// restart-interval parsers: one table of small hand-made files with the result
// each must give, then the record those parsers leave behind (plane layout,
// allocation sizes and failures, table contents), the tables of real files,
// and files whose headers are cut or damaged.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "jpeg/decoder.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/test_alloc.h"

using namespace jpeg_detail;

namespace {


Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// A marker segment: FF, marker, the length (counting itself), the payload.
Bytes seg(uint8_t marker, const Bytes& payload) {
  const size_t length = payload.size() + 2;
  return cat({{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}, payload});
}

// Component entries of a frame header: identifier, sampling byte, table.
using Components = std::vector<std::array<uint8_t, 3>>;
const Components kGrey = {{1, 0x11, 0}};
const Components kGrey22 = {{1, 0x22, 0}};
const Components k420 = {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
const Components k444 = {{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}};

Bytes frame_payload(int32_t width, int32_t height, const Components& comps, uint8_t precision = 8,
                    int32_t count = -1) {
  if (count < 0) count = static_cast<int32_t>(comps.size());
  Bytes p = {precision,
             static_cast<uint8_t>(height >> 8),
             static_cast<uint8_t>(height),
             static_cast<uint8_t>(width >> 8),
             static_cast<uint8_t>(width),
             static_cast<uint8_t>(count)};
  for (const auto& c : comps) p.insert(p.end(), c.begin(), c.end());
  return p;
}

Bytes sof(int32_t width, int32_t height, const Components& comps) {
  return seg(0xC0, frame_payload(width, height, comps));
}

// APP1 segments of exactly n bytes in all (n is 0 or at least 4): room after
// a frame header for the scan that a large frame needs.
Bytes app_padding(size_t n) {
  Bytes out;
  while (n > 0) {
    size_t part = n < 65537 ? n : 65537;
    if (n - part != 0 && n - part < 4) part -= 4;
    const Bytes s = seg(0xE1, repeat(part - 4, 0));
    out.insert(out.end(), s.begin(), s.end());
    n -= part;
  }
  return out;
}

// One DHT table: class/index byte, 16 counts, the symbols.
Bytes huff(uint8_t class_index, Bytes counts, const Bytes& symbols) {
  counts.resize(16, 0);
  return cat({{class_index}, counts, symbols});
}

// One DQT table: precision/index byte and 64 factors first + 0 .. first + 63.
Bytes quant(uint8_t precision_index, uint8_t first = 1) {
  Bytes t = {precision_index};
  for (int i = 0; i < 64; ++i) t.push_back(static_cast<uint8_t>(first + i));
  return t;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};

// SOI, the segments, EOI. The EOI ends a walk in which every segment parsed.
Bytes file(std::initializer_list<Bytes> segments) { return cat({kSoi, cat(segments), kEoi}); }

// Decodes from a buffer of exactly the file's size, so that the sanitizer
// build catches any read past its end.
int32_t decode(const Bytes& bytes) {
  std::unique_ptr<uint8_t[]> exact(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return jpeg_decode(exact.get(), static_cast<int32_t>(bytes.size()));
}

const char* const kFixtures[] = {"colour-2x2.jpg", "colour-optimized.jpg", "grey-optimized.jpg"};

Bytes fixture(const char* name) {
  return read_bytes(std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg/" + name);
}

class JpegMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    alloc_log.placeholder_above = uint64_t{64} << 20;
    jpeg_reset();
  }
  void TearDown() override {
    jpeg_release();
    EXPECT_EQ(alloc_log.live, 0) << "decoder buffers leaked";
  }
  // Every allocation's size logged; the call numbered fail_at (from 1)
  // refused; a placeholder for buffers too large to be worth allocating in
  // a test (no scan ever writes into them here). The product's allocator
  // goes back when the test ends.
  TestAllocScope scope_{TestAllocScope::kJpeg};
  TestAllocState& alloc_log = *scope_;
};

// Every segment was parsed and the walk stopped at the trailing EOI, which is
// refused (JPEG_UNSUPPORTED) as a marker before any scan. A refusal with that
// same code elsewhere must come before the end of the data. Not a code: no
// result is positive.
constexpr int32_t kWalked = 1;

TEST_F(JpegMarkers, ResultOfEachFile) {
  const struct {
    const char* name;
    Bytes bytes;
    int32_t want;
  } cases[] = {
      // Entry and marker walk.
      {"empty", {}, JPEG_NOT_A_JPEG},
      {"one byte", {0xFF}, JPEG_NOT_A_JPEG},
      {"no SOI", {0xFF, 0xD9, 0xFF, 0xD9}, JPEG_NOT_A_JPEG},
      {"SOI second byte wrong", {0xFF, 0xD7, 0xFF, 0xD9}, JPEG_NOT_A_JPEG},
      {"SOI alone", kSoi, JPEG_SYNTAX_ERROR},
      {"SOI and one byte", {0xFF, 0xD8, 0xFF}, JPEG_SYNTAX_ERROR},
      {"no FF where a marker begins", cat({kSoi, {0x00, 0xC0}, kEoi}), JPEG_SYNTAX_ERROR},
      {"segment ends the data", cat({kSoi, seg(0xFE, {1, 2})}), JPEG_SYNTAX_ERROR},
      {"SOI then EOI", cat({kSoi, kEoi}), kWalked},
      {"fill byte before a marker", cat({kSoi, seg(0xFE, {}), {0xFF}, seg(0xDB, quant(0))}), JPEG_UNSUPPORTED},
      {"progressive frame after good tables",
       cat({kSoi, seg(0xDB, quant(0)), seg(0xC4, huff(0x00, {1}, {5})), seg(0xC2, frame_payload(8, 8, kGrey))}),
       JPEG_UNSUPPORTED},
      {"extended frame SOF1", file({seg(0xC1, frame_payload(8, 8, kGrey))}), JPEG_UNSUPPORTED},
      {"lossless frame SOF3", file({seg(0xC3, frame_payload(8, 8, kGrey))}), JPEG_UNSUPPORTED},
      {"DAC", file({seg(0xCC, {0x00, 0x10})}), JPEG_UNSUPPORTED},
      {"RST0 between segments", cat({kSoi, {0xFF, 0xD0}, kEoi}), JPEG_UNSUPPORTED},
      {"DNL", file({seg(0xDC, {0x00, 0x08})}), JPEG_UNSUPPORTED},
      {"COM and APP0 to APP15 skipped",
       file({seg(0xFE, {'h', 'i'}), seg(0xE0, repeat(14, 0)), seg(0xE7, {}), seg(0xEF, repeat(300, 0xFF))}), kWalked},
      {"segment length 0", cat({kSoi, {0xFF, 0xFE, 0x00, 0x00}, kEoi}), JPEG_SYNTAX_ERROR},
      {"segment length 1", cat({kSoi, {0xFF, 0xFE, 0x00, 0x01}, kEoi}), JPEG_SYNTAX_ERROR},
      {"length field cut", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, JPEG_SYNTAX_ERROR},
      {"APP1 length past the end", cat({kSoi, {0xFF, 0xE1, 0x00, 0x10}, repeat(8, 0)}), JPEG_SYNTAX_ERROR},
      {"DQT length past the end", cat({kSoi, {0xFF, 0xDB, 0x00, 0x43}, quant(0)}), JPEG_SYNTAX_ERROR},

      // Frame header, in the order of its checks.
      {"frame 1x1 grey", file({sof(1, 1, kGrey)}), kWalked},
      {"frame 1x1 colour, no subsampling", file({sof(1, 1, k444)}), kWalked},
      {"frame 1x1 colour, chroma subsampled", file({sof(1, 1, k420)}), JPEG_UNSUPPORTED},
      {"frame payload 8 bytes", file({seg(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11})}), JPEG_SYNTAX_ERROR},
      {"frame payload 8 bytes, precision 12", file({seg(0xC0, {12, 0, 8, 0, 8, 1, 1, 0x11})}), JPEG_SYNTAX_ERROR},
      {"precision 12", file({seg(0xC0, frame_payload(8, 8, kGrey, 12))}), JPEG_UNSUPPORTED},
      {"width 0", file({sof(0, 8, kGrey)}), JPEG_SYNTAX_ERROR},
      {"height 0", file({sof(8, 0, k444)}), JPEG_SYNTAX_ERROR},
      {"2 components", file({seg(0xC0, frame_payload(8, 8, k444, 8, 2))}), JPEG_UNSUPPORTED},
      {"4 components", file({sof(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}})}),
       JPEG_UNSUPPORTED},
      {"0 components", file({seg(0xC0, frame_payload(8, 8, k444, 8, 0))}), JPEG_UNSUPPORTED},
      {"3 components, 2 entries", file({seg(0xC0, frame_payload(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}}, 8, 3))}),
       JPEG_SYNTAX_ERROR},
      {"horizontal factor 0", file({sof(8, 8, {{1, 0x01, 0}})}), JPEG_SYNTAX_ERROR},
      {"horizontal factor 3", file({sof(8, 8, {{1, 0x31, 0}})}), JPEG_UNSUPPORTED},
      {"horizontal 3 checked before vertical 0", file({sof(8, 8, {{1, 0x30, 0}})}), JPEG_UNSUPPORTED},
      {"horizontal 0 checked before vertical 3", file({sof(8, 8, {{1, 0x03, 0}})}), JPEG_SYNTAX_ERROR},
      {"vertical factor 0", file({sof(8, 8, {{1, 0x10, 0}})}), JPEG_SYNTAX_ERROR},
      {"vertical factor 6", file({sof(8, 8, {{1, 0x16, 0}})}), JPEG_UNSUPPORTED},
      {"factor 15 in the third component", file({sof(64, 64, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0xF1, 0}})}),
       JPEG_UNSUPPORTED},
      {"factor 8 in both directions", file({sof(64, 64, {{1, 0x88, 0}, {2, 0x11, 1}, {3, 0x11, 1}})}), kWalked},
      {"quantisation table 3", file({sof(8, 8, {{1, 0x11, 3}})}), kWalked},
      {"quantisation table 4", file({sof(8, 8, {{1, 0x11, 4}})}), JPEG_SYNTAX_ERROR},
      {"quantisation table 0x80", file({sof(8, 8, {{1, 0x11, 0}, {2, 0x11, 0x80}, {3, 0x11, 0}})}),
       JPEG_SYNTAX_ERROR},
      {"sampling checked before the table", file({sof(8, 8, {{1, 0x51, 4}})}), JPEG_UNSUPPORTED},
      {"one component declaring 2x2", file({sof(9, 9, kGrey22)}), kWalked},
      {"4x16 with chroma 2 wide", file({sof(4, 16, k420)}), JPEG_UNSUPPORTED},
      {"5x16 with chroma 3 wide", file({sof(5, 16, k420)}), kWalked},
      {"16x4 with chroma 2 high", file({sof(16, 4, k420)}), JPEG_UNSUPPORTED},
      {"16x5 with chroma 3 high", file({sof(16, 5, k420)}), kWalked},
      {"extra bytes after the components", file({seg(0xC0, cat({frame_payload(8, 8, k444), {9, 9, 9}}))}), kWalked},
      {"second frame header", file({sof(8, 8, kGrey), sof(8, 8, kGrey)}), JPEG_SYNTAX_ERROR},
      {"frame header cut", cat({kSoi, head(sof(8, 8, k444), 12)}), JPEG_SYNTAX_ERROR},

      // Huffman tables.
      {"DHT empty", file({seg(0xC4, {})}), kWalked},
      {"DHT DC and AC table in one segment",
       file({seg(0xC4, cat({huff(0x00, {0, 2}, {3, 4}), huff(0x11, {1, 1}, {0x00, 0xF0})}))}), kWalked},
      {"DHT three codes of length 1", file({seg(0xC4, huff(0x00, {3}, {1, 2, 3}))}), JPEG_SYNTAX_ERROR},
      {"DHT two codes of length 1 fill exactly", file({seg(0xC4, huff(0x00, {2}, {1, 2}))}), kWalked},
      {"DHT over-fill at length 3", file({seg(0xC4, huff(0x10, {1, 2, 1}, {1, 2, 3, 4}))}), JPEG_SYNTAX_ERROR},
      {"DHT 255 codes of length 8", file({seg(0xC4, huff(0x10, {0, 0, 0, 0, 0, 0, 0, 255}, repeat(255, 7)))}),
       kWalked},
      {"DHT 255 codes of length 8 after one of length 1",
       file({seg(0xC4, huff(0x10, {1, 0, 0, 0, 0, 0, 0, 255}, repeat(256, 7)))}), JPEG_SYNTAX_ERROR},
      {"DHT DC symbols 0 and 15", file({seg(0xC4, huff(0x01, {0, 2}, {0, 15}))}), kWalked},
      {"DHT DC symbol 16", file({seg(0xC4, huff(0x00, {1}, {16}))}), JPEG_SYNTAX_ERROR},
      {"DHT DC symbol 0xFF after good ones", file({seg(0xC4, huff(0x01, {1, 0, 1}, {3, 0xFF}))}),
       JPEG_SYNTAX_ERROR},
      {"DHT AC symbol 0xF5", file({seg(0xC4, huff(0x10, {1}, {0xF5}))}), kWalked},
      {"DHT symbols past the segment", file({seg(0xC4, huff(0x01, {0, 3}, {1, 2}))}), JPEG_SYNTAX_ERROR},
      {"DHT symbols past the data", cat({kSoi, seg(0xC4, huff(0x01, {0, 3}, {1, 2}))}), JPEG_SYNTAX_ERROR},
      {"DHT class 0 index 2", file({seg(0xC4, huff(0x02, {1}, {1}))}), JPEG_UNSUPPORTED},
      {"DHT class 1 index 3", file({seg(0xC4, huff(0x13, {1}, {1}))}), JPEG_UNSUPPORTED},
      {"DHT class 2", file({seg(0xC4, huff(0x20, {1}, {1}))}), JPEG_SYNTAX_ERROR},
      {"DHT index 4", file({seg(0xC4, huff(0x04, {1}, {1}))}), JPEG_SYNTAX_ERROR},
      {"DHT class bit 0x80", file({seg(0xC4, huff(0x80, {1}, {1}))}), JPEG_SYNTAX_ERROR},
      {"DHT second table refused", file({seg(0xC4, cat({huff(0x00, {1}, {1}), huff(0x06, {1}, {1})}))}),
       JPEG_SYNTAX_ERROR},
      {"DHT 1 byte left over", file({seg(0xC4, cat({huff(0x00, {1}, {1}), {0}}))}), JPEG_SYNTAX_ERROR},
      {"DHT 16 bytes left over", file({seg(0xC4, cat({huff(0x00, {1}, {1}), repeat(16, 0)}))}), JPEG_SYNTAX_ERROR},
      {"DHT 17 bytes: a table without codes", file({seg(0xC4, cat({huff(0x00, {1}, {1}), repeat(17, 0)}))}),
       kWalked},

      // Quantisation tables.
      {"DQT empty", file({seg(0xDB, {})}), kWalked},
      {"DQT two tables in one segment", file({seg(0xDB, cat({quant(0), quant(3)}))}), kWalked},
      {"DQT 16-bit table", file({seg(0xDB, cat({quant(0x10), repeat(64, 0)}))}), JPEG_SYNTAX_ERROR},
      {"DQT index 4", file({seg(0xDB, quant(0x04))}), JPEG_SYNTAX_ERROR},
      {"DQT 64 bytes left over", file({seg(0xDB, cat({quant(1), repeat(64, 1)}))}), JPEG_SYNTAX_ERROR},
      {"DQT 1 byte left over", file({seg(0xDB, cat({quant(1), {0}}))}), JPEG_SYNTAX_ERROR},

      // Restart interval.
      {"DRI payload 0", file({seg(0xDD, {})}), JPEG_SYNTAX_ERROR},
      {"DRI payload 1", file({seg(0xDD, {0})}), JPEG_SYNTAX_ERROR},
      {"DRI payload 2", file({seg(0xDD, {0, 0})}), kWalked},
      {"DRI extra bytes", file({seg(0xDD, {0, 4, 1, 2, 3})}), kWalked},
  };
  for (const auto& c : cases) {
    const int32_t got = decode(c.bytes);
    if (c.want == kWalked) {
      EXPECT_EQ(got, JPEG_UNSUPPORTED) << c.name;
      EXPECT_EQ(jpeg_state.input_left, 0) << c.name << ": the walk stopped before the trailing EOI";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
      if (c.want == JPEG_UNSUPPORTED) {
        EXPECT_GT(jpeg_state.input_left, 0) << c.name << ": refused only at the end";
      }
    }
    EXPECT_EQ(jpeg_state.status, got) << c.name;
  }
}

// The plane layout and the buffer sizes asked of the allocator: a grey plane
// whole, for colour per component a ring of two MCU rows followed by four
// rows for each doubling (its output width), then the RGBA pixels.
TEST_F(JpegMarkers, PlaneLayout) {
  struct Plane {
    int32_t plane_width, plane_height, row_stride, rows, h_samp, v_samp;
    int32_t stage_count, stage_bytes;
  };
  const struct {
    const char* name;
    int32_t width, height;
    Components comps;
    int32_t mcu_width, mcu_height, mcus_x, mcus_y;
    std::vector<Plane> planes;
  } cases[] = {
      {"33x17, Y 2x2, chroma 1x1", 33, 17, k420, 16, 16, 3, 2,
       {{33, 17, 48, 32, 2, 2, 0, 0}, {17, 9, 24, 16, 1, 1, 2, 4 * (34 + 34)},
        {17, 9, 24, 16, 1, 1, 2, 4 * (34 + 34)}}},
      {"5x16, Y 2x2, chroma 1x1", 5, 16, k420, 16, 16, 1, 1,
       {{5, 16, 16, 32, 2, 2, 0, 0}, {3, 8, 8, 16, 1, 1, 2, 4 * (6 + 6)},
        {3, 8, 8, 16, 1, 1, 2, 4 * (6 + 6)}}},
      {"17x9 grey declaring 2x2", 17, 9, kGrey22, 8, 8, 3, 2, {{17, 9, 24, 16, 1, 1, 0, 0}}},
      {"1x1 grey", 1, 1, kGrey, 8, 8, 1, 1, {{1, 1, 8, 8, 1, 1, 0, 0}}},
      {"1x1 colour", 1, 1, k444, 8, 8, 1, 1,
       {{1, 1, 8, 16, 1, 1, 0, 0}, {1, 1, 8, 16, 1, 1, 0, 0}, {1, 1, 8, 16, 1, 1, 0, 0}}},
      {"100x10, Y 8x1, chroma 1x1", 100, 10, {{1, 0x81, 0}, {2, 0x11, 1}, {3, 0x11, 1}}, 64, 8, 2, 2,
       {{100, 10, 128, 16, 8, 1, 0, 0}, {13, 10, 16, 16, 1, 1, 3, 4 * (26 + 52 + 104)},
        {13, 10, 16, 16, 1, 1, 3, 4 * (26 + 52 + 104)}}},
      {"7x20, Y 1x2, chroma 1x1", 7, 20, {{1, 0x12, 0}, {2, 0x11, 1}, {3, 0x11, 1}}, 8, 16, 1, 2,
       {{7, 20, 8, 32, 1, 2, 0, 0}, {7, 10, 8, 16, 1, 1, 1, 4 * 7}, {7, 10, 8, 16, 1, 1, 1, 4 * 7}}},
  };
  for (const auto& c : cases) {
    alloc_log.sizes.clear();
    (void)decode(file({sof(c.width, c.height, c.comps)}));
    const JpegDecoder& d = jpeg_state;
    ASSERT_EQ(d.status, JPEG_UNSUPPORTED) << c.name << ": the frame was refused";
    EXPECT_EQ(d.width, c.width) << c.name;
    EXPECT_EQ(d.height, c.height) << c.name;
    EXPECT_EQ(d.mcu_width, c.mcu_width) << c.name;
    EXPECT_EQ(d.mcu_height, c.mcu_height) << c.name;
    EXPECT_EQ(d.mcus_x, c.mcus_x) << c.name;
    EXPECT_EQ(d.mcus_y, c.mcus_y) << c.name;
    const int32_t n = static_cast<int32_t>(c.planes.size());
    ASSERT_EQ(d.component_count, n) << c.name;
    std::vector<uint64_t> want_sizes;
    for (int32_t i = 0; i < n; ++i) {
      const JpegComponent& got = d.components[i];
      const Plane& p = c.planes[i];
      EXPECT_EQ(got.id, c.comps[i][0]) << c.name << " component " << i;
      EXPECT_EQ(got.quant_table, c.comps[i][2]) << c.name << " component " << i;
      EXPECT_EQ(got.h_samp, p.h_samp) << c.name << " component " << i;
      EXPECT_EQ(got.v_samp, p.v_samp) << c.name << " component " << i;
      EXPECT_EQ(got.plane_width, p.plane_width) << c.name << " component " << i;
      EXPECT_EQ(got.plane_height, p.plane_height) << c.name << " component " << i;
      EXPECT_EQ(got.row_stride, p.row_stride) << c.name << " component " << i;
      EXPECT_EQ(got.ring_rows, p.rows) << c.name << " component " << i;
      EXPECT_EQ(got.stage_count, p.stage_count) << c.name << " component " << i;
      EXPECT_NE(got.samples, nullptr) << c.name << " component " << i;
      want_sizes.push_back(static_cast<uint64_t>(p.row_stride) * p.rows + p.stage_bytes);
    }
    for (int32_t i = n; i < 3; ++i) EXPECT_EQ(d.components[i].samples, nullptr) << c.name;
    if (n == 3) want_sizes.push_back(static_cast<uint64_t>(c.width) * c.height * 4);
    EXPECT_EQ(alloc_log.sizes, want_sizes) << c.name;
    EXPECT_EQ(d.rgba_pixels != nullptr, n == 3) << c.name;
  }
}

TEST_F(JpegMarkers, AllocationFailures) {
  // Each of the four buffers of a colour frame refused in turn; what was
  // allocated before stays for jpeg_release (checked by the fixture).
  for (size_t fail_at = 1; fail_at <= 4; ++fail_at) {
    alloc_log.sizes.clear();
    alloc_log.fail_at = fail_at;
    EXPECT_EQ(decode(file({sof(33, 17, k420)})), JPEG_OUT_OF_MEMORY) << "allocation " << fail_at;
    EXPECT_EQ(alloc_log.sizes.size(), fail_at) << "allocation went on after a failure";
  }
  jpeg_release();
  EXPECT_EQ(alloc_log.live, 0);

  // Sizes at the limit: a frame whose RGBA pixels (width x height x 4 bytes)
  // would not fit in 32 bits, or whose output jpeg_image_size cannot report,
  // is refused before anything is allocated; so is one above the floor of
  // 4096 x 4096 pixels whose file leaves less than two bits per block after
  // the frame header (the bytes after it are the padding and EOI).
  const uint64_t grey_blocks = uint64_t{4096} * 4096;  // 32768 x 32767
  const size_t grey_room = static_cast<size_t>(grey_blocks * 2 / 8) - 2;
  const uint64_t colour_blocks = uint64_t{4096} * 683 * 6;  // 65535 x 10922, 4:2:0
  const size_t colour_room = static_cast<size_t>(colour_blocks * 2 / 8) - 2;
  const struct {
    const char* name;
    Bytes bytes;
    int32_t want;
    std::vector<uint64_t> asked;
  } cases[] = {
      {"grey, RGBA of exactly 4 GiB", file({sof(32768, 32768, kGrey), app_padding(grey_room * 2)}),
       JPEG_TOO_LARGE, {}},
      {"grey, RGBA just below 4 GiB", file({sof(32768, 32767, kGrey), app_padding(grey_room)}),
       kWalked, {uint64_t{32768} * 32768}},
      {"grey, RGBA just below 4 GiB, one byte short", file({sof(32768, 32767, kGrey), app_padding(grey_room - 1)}),
       JPEG_TOO_LARGE, {}},
      {"grey, largest frame", file({sof(65535, 65535, kGrey)}), JPEG_TOO_LARGE, {}},
      {"colour, RGB buffer below 4 GiB but RGBA above", file({sof(37838, 37838, k444)}),
       JPEG_TOO_LARGE, {}},
      {"colour 4:2:0, RGBA below 4 GiB but RGB above 2 GiB", file({sof(65535, 16384, k420)}),
       JPEG_TOO_LARGE, {}},
      {"colour 4:2:0, RGB just below 2 GiB", file({sof(65535, 10922, k420), app_padding(colour_room)}),
       kWalked,
       {uint64_t{65536} * 32, uint64_t{32768} * 16 + 4 * (65536 + 65536),
        uint64_t{32768} * 16 + 4 * (65536 + 65536), uint64_t{65535} * 10922 * 4}},
      {"grey at the floor, no scan bytes", file({sof(4096, 4096, kGrey)}), kWalked, {uint64_t{4096} * 4096}},
      {"grey above the floor, no scan bytes", file({sof(4097, 4096, kGrey)}), JPEG_TOO_LARGE, {}},
  };
  alloc_log.fail_at = 0;
  for (const auto& c : cases) {
    alloc_log.sizes.clear();
    const int32_t got = decode(c.bytes);
    EXPECT_EQ(got, c.want == kWalked ? JPEG_UNSUPPORTED : c.want) << c.name;
    EXPECT_EQ(alloc_log.sizes, c.asked) << c.name;
  }
}

TEST_F(JpegMarkers, SecondDecodeFreesTheFirst) {
  (void)decode(file({sof(33, 17, k420)}));
  EXPECT_EQ(alloc_log.live, 4);
  (void)decode(file({sof(8, 8, kGrey)}));
  EXPECT_EQ(alloc_log.live, 1);
  EXPECT_EQ(jpeg_state.components[1].samples, nullptr);
  EXPECT_EQ(jpeg_state.rgba_pixels, nullptr);
  // A second frame header is refused without allocating anything.
  alloc_log.sizes.clear();
  EXPECT_EQ(decode(file({sof(8, 8, kGrey), sof(16, 16, k444)})), JPEG_SYNTAX_ERROR);
  EXPECT_EQ(alloc_log.sizes.size(), 1u);
  EXPECT_EQ(jpeg_state.width, 8);
}

// Lookup entries of one slot, run-length summarised as (first index, length,
// symbol) for each run of equal entries.
struct LookupRun {
  int32_t first;
  int32_t length;
  int32_t symbol;  // -1: not looked at (no code)
  bool operator==(const LookupRun& o) const { return first == o.first && length == o.length && symbol == o.symbol; }
};

// A slot not built since the record was cleared has no code anywhere: its
// table is the thread's, holding whatever an earlier decode left, until the
// scan's build clears it or fills it.
std::vector<LookupRun> runs(int32_t slot) {
  std::vector<LookupRun> out;
  if (jpeg_state.huffman_tables == nullptr || (jpeg_state.tables_ready & (1 << slot)) == 0) {
    return {{0, 0, -1}};
  }
  const JpegVlcEntry* t = jpeg_state.huffman_tables[slot];
  for (int32_t i = 0; i < 65536; ++i) {
    const int32_t symbol = t[i].length == 0 ? -1 : t[i].symbol;
    if (out.empty() || out.back().length != t[i].length || out.back().symbol != symbol) {
      out.push_back({i, t[i].length, symbol});
    }
  }
  return out;
}

// The fast lookup of every slot gives, for every 16 bits, the code of the
// full table there when it is short enough: with its magnitude bits taken
// and their value when those fit too, else the code alone; and nothing where
// the code is longer or there is none.
void expect_fast_tables_agree(const char* what) {
  for (int32_t slot = 0; slot < 4; ++slot) {
    const JpegVlcEntry* full = jpeg_state.huffman_tables[slot];
    const JpegFastEntry* fast = jpeg_state.fast_tables[slot];
    for (int32_t i = 0; i < 65536; ++i) {
      const JpegFastEntry f = fast[i >> (16 - kJpegShortBits)];
      const int32_t length = full[i].length;
      const int32_t s = full[i].symbol & 15;
      if (length == 0 || length > kJpegShortBits) {
        ASSERT_EQ(f.length, 0) << what << " slot " << slot << " bits " << i;
        continue;
      }
      ASSERT_EQ(f.symbol, full[i].symbol) << what << " slot " << slot << " bits " << i;
      if (length + s > kJpegShortBits) {
        ASSERT_EQ(f.length, kJpegCodeOnly | length) << what << " slot " << slot << " bits " << i;
        continue;
      }
      ASSERT_EQ(f.length, length + s) << what << " slot " << slot << " bits " << i;
      // The magnitude bits follow the code; below 2^(s-1) they stand for
      // v - 2^s + 1.
      const int32_t v = s == 0 ? 0 : (i >> (16 - length - s)) & ((1 << s) - 1);
      const int32_t value = s == 0 ? 0 : (v < (1 << (s - 1)) ? v - (1 << s) + 1 : v);
      ASSERT_EQ(f.value, value) << what << " slot " << slot << " bits " << i;
    }
  }
}

TEST_F(JpegMarkers, HuffmanTableContents) {
  // Four tables in one segment go to their slots; lengths 1, 2, 3, 3 fill the
  // code space exactly, so the all-ones code is in use.
  const Bytes four = cat({huff(0x00, {1, 1, 2}, {10, 11, 12, 13}), huff(0x01, {0, 1}, {15}),
                          huff(0x10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {30, 31}),
                          huff(0x11, {1}, {40})});
  (void)decode(file({seg(0xC4, four)}));
  ASSERT_EQ(jpeg_state.input_left, 0);
  build_huffman_tables();  // what a scan does first
  EXPECT_EQ(runs(0), (std::vector<LookupRun>{{0, 1, 10}, {32768, 2, 11}, {49152, 3, 12}, {57344, 3, 13}}));
  EXPECT_EQ(runs(1), (std::vector<LookupRun>{{0, 2, 15}, {16384, 0, -1}}));
  EXPECT_EQ(runs(2), (std::vector<LookupRun>{{0, 16, 30}, {1, 16, 31}, {2, 0, -1}}));
  expect_fast_tables_agree("four tables");
  EXPECT_EQ(runs(3), (std::vector<LookupRun>{{0, 1, 40}, {32768, 0, -1}}));

  // A table loaded again replaces the earlier one in full. The record is not
  // cleared in between: the walk runs on the tables left in place.
  jpeg_state.status = JPEG_OK;
  const Bytes again = seg(0xC4, huff(0x00, {0, 1}, {9}));
  jpeg_state.input = again.data();
  jpeg_state.input_left = static_cast<int32_t>(again.size());
  skip_input(2);  // the marker
  parse_huffman_tables();
  EXPECT_EQ(jpeg_state.status, JPEG_OK);
  EXPECT_EQ(jpeg_state.input_left, 0);
  build_huffman_tables();
  EXPECT_EQ(runs(0), (std::vector<LookupRun>{{0, 2, 9}, {16384, 0, -1}}));
  EXPECT_EQ(runs(1), (std::vector<LookupRun>{{0, 2, 15}, {16384, 0, -1}}));
}

// A definition is checked and kept; the lookup tables are built only when a
// scan needs them, from the last definition of each slot. A file of a
// thousand table segments therefore builds nothing until its scan (tables
// built at each segment would cost 65,536 entries per segment).
TEST_F(JpegMarkers, HuffmanTablesBuiltForTheScan) {
  std::vector<Bytes> segments;
  for (int i = 0; i < 1000; ++i) {
    segments.push_back(seg(0xC4, huff(0x00, {1, 1}, {static_cast<uint8_t>(i % 16), 5})));
  }
  segments.push_back(seg(0xC4, huff(0x10, {0, 2}, {1, 2})));
  Bytes many = kSoi;
  for (const Bytes& s : segments) many.insert(many.end(), s.begin(), s.end());
  many.insert(many.end(), kEoi.begin(), kEoi.end());
  // An earlier file's table for slot 1, left in the thread's lookup tables:
  // the file below never defines slot 1, so its build must leave no code there.
  (void)decode(file({seg(0xC4, huff(0x01, {0, 1}, {15}))}));
  build_huffman_tables();
  ASSERT_EQ(runs(1), (std::vector<LookupRun>{{0, 2, 15}, {16384, 0, -1}}));
  (void)decode(many);
  ASSERT_EQ(jpeg_state.input_left, 0);
  for (int32_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(runs(slot), (std::vector<LookupRun>{{0, 0, -1}})) << "slot " << slot;
  }
  EXPECT_TRUE(jpeg_state.huffman_definitions[0].pending);
  EXPECT_TRUE(jpeg_state.huffman_definitions[2].pending);
  EXPECT_FALSE(jpeg_state.huffman_definitions[1].pending);
  build_huffman_tables();
  EXPECT_EQ(runs(0), (std::vector<LookupRun>{{0, 1, 999 % 16}, {32768, 2, 5}, {49152, 0, -1}}));
  EXPECT_EQ(runs(2), (std::vector<LookupRun>{{0, 2, 1}, {16384, 2, 2}, {32768, 0, -1}}));
  EXPECT_EQ(runs(1), (std::vector<LookupRun>{{0, 0, -1}}));
  expect_fast_tables_agree("last definitions");
  EXPECT_FALSE(jpeg_state.huffman_definitions[0].pending);

  // A faulty definition is still refused where it stands, at its segment.
  EXPECT_EQ(decode(file({seg(0xC4, huff(0x00, {2, 1}, {1, 2, 3}))})), JPEG_SYNTAX_ERROR);
  EXPECT_EQ(decode(file({seg(0xC4, huff(0x00, {1}, {16}))})), JPEG_SYNTAX_ERROR);
}

TEST_F(JpegMarkers, QuantAndRestartContents) {
  (void)decode(file({seg(0xDB, cat({quant(3, 100), quant(0, 7)})), seg(0xDD, {0x12, 0x34, 0xFF})}));
  ASSERT_EQ(jpeg_state.input_left, 0);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(jpeg_state.quant_tables[3][i], 100 + i);
    EXPECT_EQ(jpeg_state.quant_tables[0][i], 7 + i);
    EXPECT_EQ(jpeg_state.quant_tables[1][i], 0);
    EXPECT_EQ(jpeg_state.quant_tables[2][i], 0);
  }
  EXPECT_EQ(jpeg_state.restart_interval, 0x1234);
}

// An independent reading of a file's header segments, for the real files.
struct HeaderTables {
  std::vector<Bytes> dht_tables;  // class/index byte, 16 counts, symbols
  std::vector<Bytes> dqt_tables;  // index byte, 64 factors
  int32_t restart_interval = 0;
  int32_t width = 0, height = 0, components = 0;
  size_t sos_offset = 0;
};

HeaderTables read_headers(const Bytes& f) {
  HeaderTables h;
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const uint8_t marker = f[i + 1];
    if (marker == 0xDA) {
      h.sos_offset = i;
      break;
    }
    const size_t length = size_t{f[i + 2]} << 8 | f[i + 3];
    const uint8_t* p = &f[i + 4];
    const uint8_t* end = &f[i + 2] + length;
    if (marker == 0xC4) {
      while (p < end) {
        size_t total = 0;
        for (int k = 1; k <= 16; ++k) total += p[k];
        h.dht_tables.emplace_back(p, p + 17 + total);
        p += 17 + total;
      }
    } else if (marker == 0xDB) {
      for (; p < end; p += 65) h.dqt_tables.emplace_back(p, p + 65);
    } else if (marker == 0xDD) {
      h.restart_interval = p[0] << 8 | p[1];
    } else if (marker == 0xC0) {
      h.height = p[1] << 8 | p[2];
      h.width = p[3] << 8 | p[4];
      h.components = p[5];
    }
    i += 2 + length;
  }
  return h;
}

TEST_F(JpegMarkers, RealFileTables) {
  for (const char* name : kFixtures) {
    const Bytes f = fixture(name);
    ASSERT_FALSE(f.empty()) << name;
    const HeaderTables h = read_headers(f);
    ASSERT_NE(h.sos_offset, 0u) << name;
    ASSERT_FALSE(h.dht_tables.empty()) << name;
    // Whatever the scan makes of the data, the tables stay as parsed.
    (void)decode(f);
    EXPECT_EQ(jpeg_width(), 33) << name;
    EXPECT_EQ(jpeg_height(), 17) << name;
    EXPECT_EQ(jpeg_state.component_count, h.components) << name;
    EXPECT_EQ(jpeg_state.restart_interval, h.restart_interval) << name;
    expect_fast_tables_agree(name);
    for (const Bytes& q : h.dqt_tables) {
      EXPECT_EQ(std::memcmp(jpeg_state.quant_tables[q[0]], &q[1], 64), 0) << name << " DQT " << int{q[0]};
    }
    for (const Bytes& t : h.dht_tables) {
      const int32_t slot = (t[0] >> 4) * 2 + (t[0] & 1);
      const JpegVlcEntry* table = jpeg_state.huffman_tables[slot];
      // Canonical codes: consecutive within a length, doubled for the next.
      uint32_t code = 0;
      size_t next_symbol = 17;
      for (int32_t length = 1; length <= 16; ++length) {
        for (int32_t k = 0; k < t[length]; ++k, ++code) {
          const uint8_t symbol = t[next_symbol++];
          const uint32_t first = code << (16 - length);
          const uint32_t last = first + (1u << (16 - length)) - 1;
          for (uint32_t index : {first, first + ((last - first) >> 1), last}) {
            ASSERT_EQ(table[index].length, length) << name << " slot " << slot << " code " << code;
            ASSERT_EQ(table[index].symbol, symbol) << name << " slot " << slot << " code " << code;
          }
        }
        if (length < 16) code <<= 1;
      }
      // Past the last code of length 16 no code begins (cjpeg never uses the
      // all-ones code).
      for (uint32_t index = code; index < 65536; ++index) {
        ASSERT_EQ(table[index].length, 0) << name << " slot " << slot << " index " << index;
      }
    }
  }
}

// Every cut of a real file's header, and every header byte set to a few
// hostile values: each decode ends with a result code (the sanitizer build
// checks that none reads or writes outside its buffers).
TEST_F(JpegMarkers, CutAndDamagedHeaders) {
  for (const char* name : kFixtures) {
    const Bytes f = fixture(name);
    const size_t sos = read_headers(f).sos_offset;
    ASSERT_NE(sos, 0u) << name;
    for (size_t cut = 0; cut <= sos + 1; ++cut) {
      const int32_t got = decode(Bytes(f.begin(), f.begin() + cut));
      EXPECT_EQ(got, cut < 2 ? JPEG_NOT_A_JPEG : JPEG_SYNTAX_ERROR) << name << " cut at " << cut;
    }
    for (size_t at = 2; at < sos + 4; ++at) {
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(f[at] ^ 0x81)}) {
        Bytes damaged = f;
        damaged[at] = value;
        const int32_t got = decode(damaged);
        EXPECT_TRUE(got == JPEG_OK || got == JPEG_UNSUPPORTED || got == JPEG_OUT_OF_MEMORY ||
                    got == JPEG_SYNTAX_ERROR)
            << name << " byte " << at << " = " << int{value} << ": " << got;
      }
    }
  }
}

}  // namespace

// Real files, each a kind the decoder does not take or a damaged one: the
// code tells which, and every code has a text of its own.
TEST(JpegResults, RealFilesTellUnsupportedFromDamaged) {
  struct Case {
    const char* file;
    JpegResult want;
  };
  const Case cases[] = {
      {"jpeg-decoder/mozilla/jpg-progressive.jpg", JPEG_UNSUPPORTED},
      {"jpeg-decoder/reftest/jpeg_lossless_sel1.jpg", JPEG_UNSUPPORTED},
      {"libjpeg-turbo/testimgari.jpg", JPEG_UNSUPPORTED},
      {"jpeg-decoder/mozilla/jpg-cmyk-1.jpg", JPEG_UNSUPPORTED},
      {"libvips/truncated.jpg", JPEG_SYNTAX_ERROR},
      {"jpeg-decoder/crashtest/missing-sof.jpg", JPEG_SYNTAX_ERROR},
      {"jpeg-decoder/crashtest/empty.jpg", JPEG_NOT_A_JPEG},
      {"jpeg-decoder/crashtest/max_size.jpg", JPEG_TOO_LARGE},
      {"libjpeg-turbo/testorig.jpg", JPEG_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = read_bytes(std::string(TARVEL_CORPUS_DIR "/jpeg/") + c.file);
    ASSERT_TRUE(!file.empty() || c.want == JPEG_NOT_A_JPEG);
    const int32_t got = jpeg_decode(file.data(), static_cast<int32_t>(file.size()));
    EXPECT_EQ(got, c.want) << "have " << jpeg_result_text(got) << ", want "
                           << jpeg_result_text(c.want);
    jpeg_release();
  }
}

TEST(JpegResults, EveryCodeHasItsOwnText) {
  const std::vector<std::string> texts = {
#define TARVEL_JPEG_TEST_TEXT(name, value, text) jpeg_result_text(name),
      TARVEL_JPEG_RESULTS(TARVEL_JPEG_TEST_TEXT)
#undef TARVEL_JPEG_TEST_TEXT
  };
  ASSERT_EQ(texts.size(), 6u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(texts[i].empty());
    EXPECT_NE(texts[i], jpeg_result_text(1));
    for (size_t j = 0; j < i; ++j) EXPECT_NE(texts[i], texts[j]);
  }
  EXPECT_STREQ(jpeg_result_text(JPEG_SYNTAX_ERROR - 1), "unknown JPEG result");
}
