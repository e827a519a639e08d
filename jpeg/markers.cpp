// The input primitives, the walk over the marker segments and the parsers of
// the frame header, Huffman tables, quantisation tables and restart interval.
// Every parser starts with read_segment_length, which guarantees that the
// whole segment lies inside the data (segment_left <= input_left); from then
// on a parser reads only bytes that segment_left still counts, so no read
// leaves the data. A failure is recorded with jpeg_fail and ends the step.
// The segment layouts are those of ITU-T T.81 B.2.2 (frame header), B.2.3
// (scan header, parsed in entropy.cpp) and B.2.4 (the table segments).
#include <cstring>

#include "jpeg/decoder.h"

namespace jpeg_detail {

namespace {

[[nodiscard]] int32_t saturating_sub(int32_t a, int32_t b) {
  const int64_t r = int64_t{a} - b;
  return r < INT32_MIN ? INT32_MIN : static_cast<int32_t>(r);
}

using SegmentParser = void (*)();

struct MarkerAction {
  uint8_t marker;
  SegmentParser parse;
};

constexpr MarkerAction kMarkerTable[] = {
    {0xC0, parse_frame_header},      // SOF0, baseline frame header
    {0xC4, parse_huffman_tables},    // DHT
    {0xDA, parse_scan},              // SOS: decodes the whole scan
    {0xDB, parse_quant_tables},      // DQT
    {0xDD, parse_restart_interval},  // DRI
    {0xFE, skip_segment},            // COM
};

[[nodiscard]] SegmentParser parser_for(uint8_t marker) {
  if (marker >= 0xE0 && marker <= 0xEF) return skip_segment;  // APP0 to APP15
  for (const MarkerAction& a : kMarkerTable) {
    if (a.marker == marker) return a.parse;
  }
  return nullptr;
}

[[nodiscard]] bool is_power_of_two(int32_t v) { return (v & (v - 1)) == 0; }

// The sampling factor checks of one nibble: 0 is malformed, a value that is
// not a power of two is outside what is decoded.
[[nodiscard]] int32_t check_sampling(int32_t factor) {
  if (factor == 0) return JPEG_SYNTAX_ERROR;
  if (!is_power_of_two(factor)) return JPEG_UNSUPPORTED;
  return JPEG_OK;
}

// Whether the frame just read may be decoded: its RGBA pixels (the caller's
// width x height x 4 bytes) and its output (width x height x components,
// which jpeg_image_size reports as an int32) must fit, and above the floor
// the data left in the file must be able to hold the scan. Every block takes
// at least two bits, a DC code and an end-of-block code of one bit each; data
// that runs out goes on as 1-bits, which serve a file cut short but not a
// frame that no file of this size could hold.
[[nodiscard]] bool frame_fits_file() {
  JpegDecoder& d = jpeg_state;
  const uint64_t pixels =
      uint64_t{static_cast<uint32_t>(d.width)} * static_cast<uint32_t>(d.height);
  if (pixels * 4 > UINT32_MAX || pixels * static_cast<uint32_t>(d.component_count) > INT32_MAX) {
    return false;
  }
  if (pixels * 4 <= kJpegSizeFloor) return true;
  uint64_t blocks_per_mcu = 0;
  for (int32_t i = 0; i < d.component_count; ++i) {
    blocks_per_mcu += uint64_t(d.components[i].h_samp) * uint64_t(d.components[i].v_samp);
  }
  const uint64_t blocks = uint64_t(d.mcus_x) * uint64_t(d.mcus_y) * blocks_per_mcu;
  return blocks * 2 <= uint64_t{static_cast<uint32_t>(d.input_left)} * 8;
}

}  // namespace

void skip_input(int32_t n) {
  JpegDecoder& d = jpeg_state;
  if (n <= 0) return;
  if (n > d.input_left) {
    // Moving past the end: the pointer stops at the end of the data, the
    // count goes negative and the decode has failed.
    if (d.input_left > 0) d.input += d.input_left;
    d.input_left = saturating_sub(d.input_left, n);
    d.segment_left = saturating_sub(d.segment_left, n);
    jpeg_fail(JPEG_SYNTAX_ERROR);
    return;
  }
  d.input += n;
  d.input_left -= n;
  d.segment_left = saturating_sub(d.segment_left, n);
}

int32_t read_be16(const uint8_t* p) { return (int32_t{p[0]} << 8) | p[1]; }

void read_segment_length() {
  JpegDecoder& d = jpeg_state;
  if (d.input_left < 2) return jpeg_fail(JPEG_SYNTAX_ERROR);
  const int32_t length = read_be16(d.input);
  if (length < 2 || length > d.input_left) return jpeg_fail(JPEG_SYNTAX_ERROR);
  d.segment_left = length;
  skip_input(2);
}

void skip_segment() {
  JpegDecoder& d = jpeg_state;
  read_segment_length();
  if (d.status != JPEG_OK) return;
  skip_input(d.segment_left);
}

void walk_markers() {
  JpegDecoder& d = jpeg_state;
  while (d.status == JPEG_OK && !d.scan_done) {
    if (d.input_left < 2 || d.input[0] != 0xFF) return jpeg_fail(JPEG_SYNTAX_ERROR);
    const uint8_t marker = d.input[1];
    skip_input(2);
    const SegmentParser parse = parser_for(marker);
    if (parse == nullptr) return jpeg_fail(JPEG_UNSUPPORTED);
    parse();
  }
}

// The frame header, T.81 B.2.2: P, Y, X, Nf, then Ci, Hi/Vi, Tqi per
// component; SOF0 only (8-bit baseline).
void parse_frame_header() {
  JpegDecoder& d = jpeg_state;
  // One frame per decode: a second one would lay new planes over the first.
  if (d.component_count != 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
  read_segment_length();
  if (d.status != JPEG_OK) return;
  if (d.segment_left <= 8) return jpeg_fail(JPEG_SYNTAX_ERROR);
  if (d.input[0] != 8) return jpeg_fail(JPEG_UNSUPPORTED);
  d.height = read_be16(d.input + 1);
  d.width = read_be16(d.input + 3);
  const int32_t count = d.input[5];
  skip_input(6);
  // A frame without pixels has nothing for the scan to write into.
  if (d.width == 0 || d.height == 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
  if (count != 1 && count != 3) return jpeg_fail(JPEG_UNSUPPORTED);
  if (d.segment_left < 3 * count) return jpeg_fail(JPEG_SYNTAX_ERROR);
  d.component_count = count;

  int32_t hmax = 0;
  int32_t vmax = 0;
  for (int32_t i = 0; i < count; ++i) {
    JpegComponent& c = d.components[i];
    c.id = d.input[0];
    const int32_t h = d.input[1] >> 4;
    const int32_t v = d.input[1] & 0x0F;
    int32_t code = check_sampling(h);
    if (code == JPEG_OK) code = check_sampling(v);
    if (code == JPEG_OK && (d.input[2] & ~3) != 0) code = JPEG_SYNTAX_ERROR;
    if (code != JPEG_OK) return jpeg_fail(code);
    c.h_samp = h;
    c.v_samp = v;
    c.quant_table = d.input[2];
    skip_input(3);
    if (h > hmax) hmax = h;
    if (v > vmax) vmax = v;
  }
  if (count == 1) {
    d.components[0].h_samp = 1;
    d.components[0].v_samp = 1;
    hmax = 1;
    vmax = 1;
  }

  // width, height <= 65535 and factors <= 8: all of these fit in int32.
  d.mcu_width = 8 * hmax;
  d.mcu_height = 8 * vmax;
  d.mcus_x = (d.width + d.mcu_width - 1) / d.mcu_width;
  d.mcus_y = (d.height + d.mcu_height - 1) / d.mcu_height;
  // A frame the caller could not take, or the file could not carry, is
  // refused before any plane exists, rather than decoded in full and thrown
  // away.
  if (!frame_fits_file()) return jpeg_fail(JPEG_TOO_LARGE);
  for (int32_t i = 0; i < count; ++i) {
    JpegComponent& c = d.components[i];
    c.plane_width = (d.width * c.h_samp + hmax - 1) / hmax;
    c.plane_height = (d.height * c.v_samp + vmax - 1) / vmax;
    c.row_stride = d.mcus_x * d.mcu_width * c.h_samp / hmax;
    // The 2x interpolation needs 3 samples in every direction it doubles.
    if ((c.plane_width <= 2 && c.h_samp < hmax) || (c.plane_height <= 2 && c.v_samp < vmax)) {
      return jpeg_fail(JPEG_UNSUPPORTED);
    }
  }
  allocate_planes();
  if (d.status != JPEG_OK) return;
  skip_input(d.segment_left);
}

// Huffman tables, T.81 B.2.4.2: per table Tc/Th, the 16 counts Li and the
// symbols Vi,j in code order, the codes given out shortest first (Annex C).
// Each definition is checked here in full (the code space not overfilled, a
// DC symbol at most 15) and kept as given; the lookup tables are built from
// it only when a scan starts (build_huffman_tables), so a segment costs what
// its bytes cost.
void parse_huffman_tables() {
  JpegDecoder& d = jpeg_state;
  read_segment_length();
  if (d.status != JPEG_OK) return;
  while (d.segment_left > 16) {
    const int32_t class_index = d.input[0];
    if ((class_index & 0xEC) != 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
    if ((class_index & 0x02) != 0) return jpeg_fail(JPEG_UNSUPPORTED);
    const bool dc = (class_index >> 4) == 0;
    JpegHuffmanDefinition& definition =
        d.huffman_definitions[(class_index >> 4) * 2 + (class_index & 1)];
    uint8_t counts[16];
    std::memcpy(counts, d.input + 1, sizeof counts);
    skip_input(17);

    int32_t span = 65536;
    int32_t free_entries = 65536;
    int32_t symbols = 0;
    uint8_t given[sizeof definition.symbols];
    for (int32_t length = 1; length <= 16; ++length) {
      span >>= 1;
      const int32_t n = counts[length - 1];
      if (n == 0) continue;
      if (d.segment_left < n) return jpeg_fail(JPEG_SYNTAX_ERROR);
      free_entries -= n * span;
      if (free_entries < 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
      for (int32_t k = 0; k < n; ++k) {
        // A DC symbol is the size of a difference, 0 to 15 bits.
        if (dc && d.input[k] > 15) return jpeg_fail(JPEG_SYNTAX_ERROR);
      }
      std::memcpy(given + symbols, d.input, static_cast<size_t>(n));
      symbols += n;
      skip_input(n);
    }
    std::memcpy(definition.counts, counts, sizeof counts);
    std::memcpy(definition.symbols, given, static_cast<size_t>(symbols));
    definition.pending = true;
  }
  if (d.segment_left != 0) jpeg_fail(JPEG_SYNTAX_ERROR);
}

void build_huffman_tables() {
  JpegDecoder& d = jpeg_state;
  if (d.huffman_tables == nullptr) d.huffman_tables = jpeg_thread_tables();
  if (d.huffman_tables == nullptr) return jpeg_fail(JPEG_OUT_OF_MEMORY);
  for (int32_t slot = 0; slot < 4; ++slot) {
    JpegHuffmanDefinition& definition = d.huffman_definitions[slot];
    const auto ready = static_cast<uint8_t>(1u << slot);
    if (!definition.pending) {
      // Never defined in this file: no code anywhere, whatever an earlier
      // file of this thread left in the table.
      if ((d.tables_ready & ready) == 0) {
        for (JpegVlcEntry& e : d.huffman_tables[slot]) e.length = 0;
        d.tables_ready = static_cast<uint8_t>(d.tables_ready | ready);
      }
      continue;
    }
    definition.pending = false;
    d.tables_ready = static_cast<uint8_t>(d.tables_ready | ready);
    // Laid out as 65536 entries indexed by the next 16 bits; the definition
    // was checked not to overfill them.
    JpegVlcEntry* const table = d.huffman_tables[slot];
    JpegVlcEntry* next = table;
    const uint8_t* symbol = definition.symbols;
    int32_t span = 65536;
    for (int32_t length = 1; length <= 16; ++length) {
      span >>= 1;
      for (int32_t k = 0; k < definition.counts[length - 1]; ++k) {
        const JpegVlcEntry entry{static_cast<uint8_t>(length), *symbol++};
        for (int32_t j = 0; j < span; ++j) next[j] = entry;
        next += span;
      }
    }
    for (JpegVlcEntry* e = next; e != table + 65536; ++e) e->length = 0;
    make_fast_tables(slot);
  }
}

// Quantisation tables, T.81 B.2.4.1: per table Pq/Tq and 64 entries in
// zigzag order; 8-bit tables only (Pq = 0).
void parse_quant_tables() {
  JpegDecoder& d = jpeg_state;
  read_segment_length();
  if (d.status != JPEG_OK) return;
  while (d.segment_left > 64) {
    const int32_t precision_index = d.input[0];
    if ((precision_index & ~3) != 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
    std::memcpy(d.quant_tables[precision_index], d.input + 1, 64);
    skip_input(65);
  }
  if (d.segment_left != 0) jpeg_fail(JPEG_SYNTAX_ERROR);
}

// Restart interval, T.81 B.2.4.4: Ri, the MCUs between restart markers.
void parse_restart_interval() {
  JpegDecoder& d = jpeg_state;
  read_segment_length();
  if (d.status != JPEG_OK) return;
  if (d.segment_left < 2) return jpeg_fail(JPEG_SYNTAX_ERROR);
  d.restart_interval = read_be16(d.input);
  skip_input(d.segment_left);
}

}  // namespace jpeg_detail
