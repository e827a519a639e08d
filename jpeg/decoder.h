// The decoder's inner record and the operations its stages share, all in
// jpeg_detail (the public face is jpeg.h). All state of a decode lives in the
// calling thread's JpegDecoder; every stage works on its fields directly and
// reports failure only through jpeg_fail, which keeps the first code in
// `status` and drops later ones; nothing clears it until the next decode.
//
// Stages, one file each:
//   decoder.cpp   the record, the public entry, allocation and release
//   markers.cpp   input primitives, the marker loop and the table parsers
//   entropy.cpp   the bit reader, Huffman decoding, blocks and the scan
//   idct.cpp      the inverse DCT and clip_to_byte
//   upsample.cpp  the band pipeline: 2x interpolation, YCbCr to RGBA rows,
//                 grey packing
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpeg/jpeg.h"

// Everything below is the stages' own: the record, its types and the stage
// functions, which tests and the differential fuzzer reach as well.
namespace jpeg_detail {

struct JpegVlcEntry {
  uint8_t length;  // bits in the code these 16 bits begin with; 0: none
  uint8_t symbol;
};
static_assert(sizeof(JpegVlcEntry) == 2, "a lookup entry is two bytes");

constexpr int32_t kJpegShortBits = 11;

// What the first kJpegShortBits bits of the data say: a code and its
// magnitude bits together when both fit in them (the bits they take, the
// symbol and the signed value); a code alone when only the code fits
// (kJpegCodeOnly | its length, and the symbol); else nothing (length 0: a
// longer code or none, looked up in huffman_tables).
constexpr uint8_t kJpegCodeOnly = 0x80;
struct JpegFastEntry {
  uint8_t length;
  uint8_t symbol;
  int16_t value;
};
static_assert(sizeof(JpegFastEntry) == 4, "a combined entry is four bytes");

// One 2x doubling of a component on its way to the image's size, across or
// down. Its output rows are made when they are first asked for and held in a
// ring of kJpegStageRows rows (row k in slot k mod kJpegStageRows), which is
// as many as the next doubling down reads at once.
constexpr int32_t kJpegStageRows = 4;
constexpr int32_t kJpegMaxStages = 6;  // factors up to 8: three each way

struct JpegStage {
  int32_t across;      // 1: doubles each row, 0: doubles the rows
  int32_t in_width;    // samples per input row
  int32_t in_height;   // input rows
  int32_t out_width;   // samples per output row
  int32_t held[kJpegStageRows];  // the output row in each slot, -1: none
  uint8_t* rows;       // kJpegStageRows rows of out_width, in the component's buffer
};

// A Huffman table as a DHT segment gives it (T.81 B.2.4.2): the count of
// codes of each length and the symbols in code order. At most 255 codes of
// each of the 16 lengths.
struct JpegHuffmanDefinition {
  uint8_t counts[16];
  uint8_t symbols[16 * 255];
  bool pending;  // defined since the slot's tables were last built
};

using JpegVlcTable = JpegVlcEntry[65536];

struct JpegComponent {
  int32_t id;
  int32_t h_samp;
  int32_t v_samp;
  int32_t plane_width;
  int32_t plane_height;
  int32_t row_stride;
  int32_t quant_table;
  int32_t ac_table;
  int32_t dc_table;
  int32_t dc_predictor;
  // The rows the scan decodes into: a ring of ring_rows rows of row_stride
  // bytes, plane row r in ring row r mod ring_rows. A grey image keeps its
  // whole plane (ring_rows covers every MCU row); a colour component keeps
  // two MCU rows, the one being decoded and the one before, which the
  // doublings read across the seam. The stage rings follow the ring in the
  // same allocation.
  int32_t ring_rows;
  int32_t stage_count;
  JpegStage stages[kJpegMaxStages];
  uint8_t* samples;
};

struct JpegDecoder {
  int32_t status;  // JPEG_OK, or the first failure (jpeg_fail)
  // Set by the scan once it has decoded its last MCU; the marker walk stops
  // there. Not a result: the status stays JPEG_OK.
  bool scan_done;
  const uint8_t* input;
  int32_t input_left;
  int32_t segment_left;
  int32_t width;
  int32_t height;
  int32_t mcus_x;
  int32_t mcus_y;
  int32_t mcu_width;
  int32_t mcu_height;
  int32_t component_count;
  JpegComponent components[3];
  uint8_t quant_tables[4][64];
  // Each slot's table as its last DHT defined it (checked there), waiting
  // for the scan that needs it: a file may define tables any number of
  // times, and only the definitions in force when a scan starts are built.
  JpegHuffmanDefinition huffman_definitions[4];
  // Each slot's direct lookup table, 65536 entries (all four 512 KiB): the
  // thread's own (jpeg_thread_tables), apart from the record, since every
  // thread the process starts is given its record zero-filled as it starts.
  // Kept across jpeg_reset; `tables_ready` marks the slots that hold this
  // file's table (or none: every entry without a code) since.
  JpegVlcTable* huffman_tables;
  uint8_t tables_ready;
  // For each table, what each first kJpegShortBits bits of the data say.
  // Made by make_fast_tables, which only build_huffman_tables calls, for each
  // slot it builds.
  JpegFastEntry fast_tables[4][1 << kJpegShortBits];
  int32_t bit_buffer;
  int32_t bit_count;
  int32_t block_coeffs[64];
  int32_t restart_interval;
  // Colour images: the RGBA rows (alpha 255) the bands are converted into,
  // and the first of them not yet written.
  int32_t rows_done;
  uint8_t* rgba_pixels;
  // Who is told the rows as they become final (jpeg_decode's `rows`), and
  // how many it was told.
  JpegRowsFn rows_final;
  void* rows_user;
  int32_t rows_told;
};

// The decoder record of the calling thread: each thread that decodes has
// its own, so that the conversions of a run decode side by side.
extern thread_local JpegDecoder jpeg_state;

// The one way a stage fails: records `code` unless a failure is recorded
// already, so the first failure wins whatever runs after it. Returns nothing,
// so that a step ends with `if (...) return jpeg_fail(JPEG_SYNTAX_ERROR);`.
inline void jpeg_fail(int32_t code) {
  if (jpeg_state.status == JPEG_OK) jpeg_state.status = code;
}

// The calling thread's four lookup tables, allocated at its first call (not
// through the allocator below: they outlive any one decode) and freed when
// the thread ends; nullptr when the system has no room for them.
[[nodiscard]] JpegVlcTable* jpeg_thread_tables();

// Allocation of planes and buffers through the allocator jpeg_set_allocator
// installed (jpeg.h). A size of 4 GiB or more, or one the allocator refuses,
// gives nullptr.
[[nodiscard]] uint8_t* jpeg_allocate(uint64_t size);
void jpeg_deallocate(void* p);

// Whole decodes on the plain twins alone, for the differential fuzzer and
// the golden test's evidence: the scan takes read_block_plain and the
// conversion upsample_row_plain, upsample_taps_plain and
// ycc_to_rgba_row_plain. Off until set (process-wide, unlike the record,
// which is each thread's own); the product never sets it.
void set_plain_twins(bool on);
[[nodiscard]] bool plain_twins();

// markers.cpp
void skip_input(int32_t n);
[[nodiscard]] int32_t read_be16(const uint8_t* p);
void read_segment_length();
void skip_segment();
// Walks the segments after SOI until a step fails or the scan has finished.
void walk_markers();
void parse_frame_header();
void parse_huffman_tables();
void parse_quant_tables();
void parse_restart_interval();
// Builds the lookup tables (huffman_tables, then fast_tables) of every slot
// whose definition is pending, and clears the flags. The scan calls it before
// its first code, so a file's cost is one build per table a scan uses, not one
// per definition. A slot never defined has no code anywhere in either table
// (its lookup table cleared once per file, its fast table the cleared
// record's zeros). Fails with JPEG_OUT_OF_MEMORY when the thread's lookup
// tables cannot be had.
void build_huffman_tables();

// entropy.cpp
extern const uint8_t ZIGZAG[64];
// Makes fast_tables from huffman_tables for one slot; build_huffman_tables
// (markers.cpp) calls it, the only place the tables change.
void make_fast_tables(int32_t slot);
// The record's bit reader one step at a time. The scan's restart check takes
// and aligns; peeking, dropping and reading one code are the bit-reader
// tests' way in to the same inline steps the block decoder runs on its copy.
[[nodiscard]] int32_t peek_bits(int32_t n);
void drop_bits(int32_t n);
int32_t take_bits(int32_t n);
void align_to_byte();
int32_t read_code(int32_t slot, uint8_t* symbol);
// One block of the scan: decoded, dequantised and transformed into out.
// read_block refills its bits eight bytes at a time where it can and looks
// codes up in fast_tables first (both only where TARVEL_FAST_SCALAR is 1),
// then transforms with idct_flat or idct_block; read_block_plain is its twin
// throughout: byte-by-byte refill, the 16-bit tables alone, idct_rows_plain
// and idct_columns_plain. Both read the same bits and write the same bytes.
void read_block(JpegComponent& component, uint8_t* out);
void read_block_plain(JpegComponent& component, uint8_t* out);
void parse_scan();


// idct.cpp
[[nodiscard]] uint8_t clip_to_byte(int32_t value);
void idct_row(int32_t* row);
// The row pass over the rows of a block whose bits are set in `rows` (the
// other rows are all zero): the vector form where the machine has one, and
// the plain loop over idct_row it must match.
void idct_rows(int32_t* block, uint32_t rows);
void idct_rows_plain(int32_t* block, uint32_t rows);
// The 8x8 samples of a block whose only coefficient is the DC one (dc, as
// dequantised), which the row and column passes would give.
void idct_flat(int32_t dc, uint8_t* out, int32_t stride);
void idct_column(const int32_t* column, uint8_t* out, int32_t stride);
// The column pass over all eight columns of a block: the vector form where
// the machine has one, and the plain loop over idct_column it must match.
void idct_columns(const int32_t* block, uint8_t* out, int32_t stride);
void idct_columns_plain(const int32_t* block, uint8_t* out, int32_t stride);
// Both passes, as idct_rows then idct_columns give them, for a block whose
// rows outside `rows` are zero; `small` must say whether every coefficient
// lies in the int16 range. The rows outside `rows` stay zero; the others
// may be left as coefficients or as the row pass's values.
void idct_block(int32_t* block, uint32_t rows, bool small, uint8_t* out, int32_t stride);

// upsample.cpp
// Lays out the bands and the doublings of a colour frame (plane sizes
// already set) and allocates each component's ring, its stage rings
// following it; a grey frame gets its whole plane. Sets JPEG_OUT_OF_MEMORY
// on a refused allocation.
void allocate_planes();
// After the scan has decoded `mcu_rows` MCU rows (all of them when it
// equals mcus_y): converts into rgba_pixels every image row that the
// decoded rows now allow, and tells rows_final the rows made final, if any.
// Does nothing for a grey image.
void convert_band_rows(int32_t mcu_rows);
// The last step of a decode: for a grey image, packs the plane's rows so
// that they follow each other without gaps.
void convert_planes();
// Row k of what stage `level` of the component gives (0: the decoded plane
// itself), made through the stages before it as needed.
[[nodiscard]] const uint8_t* component_row(JpegComponent& component, int32_t level, int32_t k);

// The row operations, each a fast path where the machine has one and the
// plain loop it must match:
// doubles one row of n >= 3 samples into 2n outputs;
void upsample_row(const uint8_t* s, int32_t n, uint8_t* o);
void upsample_row_plain(const uint8_t* s, int32_t n, uint8_t* o);
// one output row of a doubling down: w0..w3 times the rows a, b, c, e,
// rounded in 128ths and clamped; unused taps have weight 0;
void upsample_taps(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e,
                   int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t width, uint8_t* o);
void upsample_taps_plain(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                         const uint8_t* e, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
                         int32_t width, uint8_t* o);
// YCbCr to RGBA (alpha 255) for one row of width pixels.
void ycc_to_rgba_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                     uint8_t* rgba);
void ycc_to_rgba_row_plain(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                           uint8_t* rgba);

}  // namespace jpeg_detail
