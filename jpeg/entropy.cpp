// Entropy decoding of the one baseline scan: the bit reader over the
// entropy-coded data, Huffman codes and their magnitude bits, the decoding and
// dequantisation of each 8x8 block, and the MCU loop with its restart checks,
// which hands each finished MCU row (band) to the conversion.
//
// The procedures are those of ITU-T T.81 F.2.2: the DC difference and EXTEND
// (F.2.2.1), the AC run/size symbols (F.2.2.2) and DECODE (F.2.2.3), done here
// by table lookup instead of the code-by-code search; the refill does what
// NEXTBIT (F.2.2.5) does with stuffed bytes and markers.
//
// The bit reader of the record holds up to 31 unread bits in a 32-bit word and
// refills one byte at a time, only when a read needs more bits than it holds.
// The refill handles byte stuffing (0xFF 0x00 and 0xFF 0xFF stand for one
// 0xFF), an EOI marker inside the data (the data ends there) and restart
// markers (both bytes stay in the stream, where the restart check reads them
// as 16 bits). Past the end of the data it supplies 1-bits. A fault found
// while refilling is recorded with jpeg_fail and the block in progress is
// finished; the scan stops after it.
//
// The exported bit operations work on the decoder record. The block decoder
// runs the same inline helpers on a local copy of the reader so that the hot
// loop keeps it in registers, and writes it back before the inverse DCT. Its
// copy is 64 bits wide, the unread bits at the top, so that the next bits are
// one shift away and consuming is one shift. When a read needs more bits, it
// takes every plain byte (none 0xFF) that fits from one 8-byte load, and falls
// back to the byte-at-a-time refill only at a 0xFF or near the end of the
// data. A fetch still starts only when a read needs more bits than are held,
// and a 0xFF is still reached only when the bits before it are not enough, so
// markers, stuffing and faults are met at the same reads as byte by byte.
// Written back, the reader hands its newest plain bytes back to the input
// until at most 31 bits are held, as the record's word requires.
// The fast lookup of the first kJpegShortBits bits (fast_tables) goes before
// the 16-bit tables. Both the 8-byte fetch and the fast lookup are compiled
// in only where TARVEL_FAST_SCALAR (sys/simd.h) is 1; read_block_plain is the
// twin of the whole block: the byte-at-a-time refill, the 16-bit tables
// alone and the plain inverse DCT loops.
// Sums and products that hostile data can make wrap (the DC predictor and its
// dequantisation) are computed in unsigned 32-bit arithmetic.
#include <cstring>

#include "jpeg/decoder.h"
#include "sys/simd.h"

namespace jpeg_detail {

const uint8_t ZIGZAG[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// A working copy of the reader fields of the decoder record, its `count`
// unread bits at the top of a 64-bit word (the next bit is bit 63) and zeros
// below them, where new bytes are ORed in.
struct BitReader {
  uint64_t buffer;
  int32_t count;
  const uint8_t* input;
  int32_t input_left;
};

inline BitReader load_reader() {
  const int32_t count = jpeg_state.bit_count;
  const uint64_t bits = static_cast<uint32_t>(jpeg_state.bit_buffer);
  return BitReader{count == 0 ? 0 : bits << (64 - count), count, jpeg_state.input,
                   jpeg_state.input_left};
}

// Gives back whole bytes until at most 31 bits are held. Only the newest
// bytes go back, and every bit beyond 31 held lies in bytes that were taken
// as they stand (no 0xFF among them) after the last fetch of a special byte:
// that fetch starts below 16 bits held and adds at most 16, and the record's
// bits that a copy starts with are at most 31. So the bytes given back are
// exactly the input bytes before the input position.
inline void store_reader(BitReader r) {
  if (r.count > 31) {
    const int32_t back = (r.count - 31 + 7) / 8;
    r.count -= 8 * back;
    r.input -= back;
    r.input_left += back;
  }
  jpeg_state.bit_buffer =
      static_cast<int32_t>(r.count == 0 ? 0u : static_cast<uint32_t>(r.buffer >> (64 - r.count)));
  jpeg_state.bit_count = r.count;
  jpeg_state.input = r.input;
  jpeg_state.input_left = r.input_left;
}

// The eight bytes at p as one big-endian word: p[0] in the highest byte.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w = (w << 8) | p[i];
  return w;
}

// The number of bytes of the big-endian word w before its first 0xFF byte
// (8 when there is none).
inline int32_t bytes_before_ff(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = ~w;  // a 0xFF byte of w is a zero byte of x
  // 0x80 exactly in the zero bytes of x, with no carry between bytes.
  const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
  if (zero == 0) return 8;
  int32_t n = 0;
  for (uint64_t probe = uint64_t{0x80} << 56; (zero & probe) == 0; probe >>= 8) ++n;
  return n;
}

// The refill for the rare bytes, on the decoder record: the end of the data,
// and 0xFF with the byte that follows it.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void fetch_special() {
  JpegDecoder& d = jpeg_state;
  uint32_t buffer = static_cast<uint32_t>(d.bit_buffer);
  if (d.input_left <= 0) {
    // Past the end of the data (or after EOI): eight 1-bits.
    d.bit_buffer = static_cast<int32_t>((buffer << 8) | 0xFFu);
    d.bit_count += 8;
    return;
  }
  const uint32_t b = *d.input++;
  --d.input_left;
  buffer = (buffer << 8) | b;
  d.bit_count += 8;
  d.bit_buffer = static_cast<int32_t>(buffer);
  if (b != 0xFF) return;
  if (d.input_left <= 0) {
    // A lone 0xFF as the last byte: it stays as data, the data is malformed.
    jpeg_fail(JPEG_SYNTAX_ERROR);
    return;
  }
  const uint32_t m = *d.input++;
  --d.input_left;
  if (m == 0x00 || m == 0xFF) return;  // stuffed: the pair is one data byte 0xFF
  if (m == 0xD9) {
    d.input_left = 0;  // EOI: the data ends here
    return;
  }
  if (m >= 0xD0 && m <= 0xD7) {
    // A restart marker stays in the stream for the restart check.
    d.bit_buffer = static_cast<int32_t>((buffer << 8) | m);
    d.bit_count += 8;
    return;
  }
  jpeg_fail(JPEG_SYNTAX_ERROR);
}

// Makes sure at least n (at most 16) bits are held, one byte at a time. Two
// plain bytes are taken together when both would be fetched anyway. kWide:
// first as many plain bytes as fit in the 64-bit word, from one load.
template <bool kWide>
inline void fill(BitReader& r, int32_t n) {
  while (r.count < n) {
    if (kWide && r.input_left >= 8) {
      // count < n <= 16, so six or seven bytes fit below 64 bits.
      int32_t take = (63 - r.count) / 8;
      const uint64_t w = load_be64(r.input);
      const int32_t before = bytes_before_ff(w);
      if (before < take) take = before;
      if (take > 0) {
        r.buffer |= (w >> (64 - 8 * take)) << (64 - r.count - 8 * take);
        r.input += take;
        r.input_left -= take;
        r.count += 8 * take;
        continue;
      }
    }
    if (r.count < n - 8 && r.input_left >= 2 && r.input[0] != 0xFF && r.input[1] != 0xFF) {
      r.buffer |= ((uint64_t{r.input[0]} << 8) | r.input[1]) << (48 - r.count);
      r.input += 2;
      r.input_left -= 2;
      r.count += 16;
    } else if (r.input_left > 0 && r.input[0] != 0xFF) {
      r.buffer |= uint64_t{*r.input++} << (56 - r.count);
      --r.input_left;
      r.count += 8;
    } else {
      // Fewer than 16 bits are held, which the record's word takes whole.
      store_reader(r);
      fetch_special();
      r = load_reader();
    }
  }
}

// The next n bits (1 to 16) once at least n are held.
inline uint32_t show(const BitReader& r, int32_t n) {
  return static_cast<uint32_t>(r.buffer >> (64 - n));
}

// Consumes n (at most 31) bits once at least n are held.
inline void consume(BitReader& r, int32_t n) {
  r.buffer <<= n;
  r.count -= n;
}

inline uint32_t reader_peek(BitReader& r, int32_t n) {
  if (n == 0) return 0;
  fill<false>(r, n);
  return show(r, n);
}

inline void reader_drop(BitReader& r, int32_t n) {
  if (r.count < n) fill<false>(r, n);
  consume(r, n);
}

// The signed value of the s magnitude bits v (s from 1 to 15): below
// 2^(s-1) the value is v - 2^s + 1. Written without a branch, since the sign
// of a coefficient cannot be predicted.
inline int32_t extend(uint32_t v, int32_t s) {
  const uint32_t negative = (v >> (s - 1)) ^ 1u;  // 1 when the top bit is clear
  return static_cast<int32_t>(v - (negative * ((1u << s) - 1u)));
}

// A decoded code: its symbol (-1 when there was none) and the signed value
// of its magnitude bits. Returned whole, so that both stay in registers.
struct Code {
  int32_t value;
  int32_t symbol;
};

// One Huffman code and its magnitude bits. Gives symbol -1, with the fault
// set, value 0 and nothing consumed, when no code begins with the next 16
// bits. The first lookup takes a code and its magnitude bits at once when
// both lie in the first kJpegShortBits bits, and the code alone when only it
// does; the same bits are consumed and the same value results as on the
// longer way.
// kFast: the fast table first; else the 16-bit table alone, its twin.
template <bool kWide, bool kFast = true>
inline Code reader_code(BitReader& r, const JpegVlcEntry* table, const JpegFastEntry* fast_table) {
  fill<kWide>(r, 16);
  JpegVlcEntry e{0, 0};
  if (kFast) {
    // The first kJpegShortBits bits straight from the buffer: the shortest
    // way from one code's length to the next code's lookup.
    const JpegFastEntry f = fast_table[show(r, kJpegShortBits)];
    if (f.length != 0 && (f.length & kJpegCodeOnly) == 0) {
      consume(r, f.length);
      return Code{f.value, f.symbol};
    }
    e = JpegVlcEntry{static_cast<uint8_t>(f.length & ~kJpegCodeOnly), f.symbol};
  }
  if (e.length == 0) e = table[show(r, 16)];
  if (e.length == 0) {
    jpeg_fail(JPEG_SYNTAX_ERROR);
    return Code{0, -1};
  }
  consume(r, e.length);  // 16 bits are held, so no refill is needed
  const int32_t s = e.symbol & 15;
  if (s == 0) return Code{0, e.symbol};
  fill<kWide>(r, s);
  const uint32_t v = show(r, s);
  consume(r, s);
  return Code{extend(v, s), e.symbol};
}

}  // namespace

void make_fast_tables(int32_t slot) {
  JpegDecoder& d = jpeg_state;
  constexpr int32_t kTail = 16 - kJpegShortBits;
  for (int32_t p = 0; p < (1 << kJpegShortBits); ++p) {
    // Every 16-bit entry that starts with p is the same when a code of
    // at most kJpegShortBits bits begins there, so the first one speaks
    // for all of them.
    const JpegVlcEntry e = d.huffman_tables[slot][p << kTail];
    const int32_t s = e.symbol & 15;
    JpegFastEntry f{0, 0, 0};
    if (e.length != 0 && e.length + s <= kJpegShortBits) {
      const int32_t total = e.length + s;
      const uint32_t v = (static_cast<uint32_t>(p) >> (kJpegShortBits - total)) & ((1u << s) - 1u);
      f = JpegFastEntry{static_cast<uint8_t>(total), e.symbol,
                        static_cast<int16_t>(s == 0 ? 0 : extend(v, s))};
    } else if (e.length != 0 && e.length <= kJpegShortBits) {
      f = JpegFastEntry{static_cast<uint8_t>(kJpegCodeOnly | e.length), e.symbol, 0};
    }
    d.fast_tables[slot][p] = f;
  }
}

int32_t peek_bits(int32_t n) {
  BitReader r = load_reader();
  const uint32_t v = reader_peek(r, n);
  store_reader(r);
  return static_cast<int32_t>(v);
}

void drop_bits(int32_t n) {
  BitReader r = load_reader();
  reader_drop(r, n);
  store_reader(r);
}

int32_t take_bits(int32_t n) {
  BitReader r = load_reader();
  const uint32_t v = reader_peek(r, n);
  reader_drop(r, n);
  store_reader(r);
  return static_cast<int32_t>(v);
}

void align_to_byte() { jpeg_state.bit_count &= ~7; }

int32_t read_code(int32_t slot, uint8_t* symbol) {
  BitReader r = load_reader();
  const Code c =
      reader_code<false>(r, jpeg_state.huffman_tables[slot], jpeg_state.fast_tables[slot]);
  store_reader(r);
  if (c.symbol >= 0 && symbol != nullptr) *symbol = static_cast<uint8_t>(c.symbol);
  return c.value;
}

namespace {

// The block's coefficients (rows: the rows that hold any; flat: only the DC
// one) into its 8x8 samples at out, leaving the coefficients all zero again.
// kPlainIdct: the plain row and column loops for every block; else
// idct_flat for a flat block and idct_block for the others.
template <bool kPlainIdct>
void transform(int32_t* coeffs, uint32_t rows, bool flat, bool small, uint8_t* out,
               int32_t stride) {
  if (!kPlainIdct && flat) {
    // No AC coefficient: the block is one value, which idct_flat gives.
    idct_flat(coeffs[0], out, stride);
    coeffs[0] = 0;
    return;
  }
  if (kPlainIdct) {
    idct_rows_plain(coeffs, rows);
    idct_columns_plain(coeffs, out, stride);
  } else {
    idct_block(coeffs, rows, small, out, stride);
  }
  // Only the rows the row pass was given can hold anything but zero.
  for (int32_t row = 0; row < 8; ++row) {
    if (rows & (1u << row)) std::memset(coeffs + 8 * row, 0, 8 * sizeof *coeffs);
  }
}

// kWide: the 8-byte refill; kFast: the fast code lookup; kPlainIdct: the
// plain row and column loops for every block instead of idct_flat and
// idct_block.
template <bool kWide, bool kFast, bool kPlainIdct>
void decode_block(JpegComponent& component, uint8_t* out) {
  JpegDecoder& d = jpeg_state;
  // All zero on entry: the record starts cleared, and every block clears
  // what it wrote before it returns.
  int32_t* const coeffs = d.block_coeffs;
  const uint8_t* const quant = d.quant_tables[component.quant_table];
  const JpegVlcEntry* const ac_table = d.huffman_tables[component.ac_table];
  const JpegFastEntry* const ac_fast = d.fast_tables[component.ac_table];

  BitReader r = load_reader();
  // DC: a difference to the running predictor. A missing code has set the
  // fault and delivered 0; the block goes on as the bits allow.
  const Code dc = reader_code<kWide, kFast>(r, d.huffman_tables[component.dc_table],
                                            d.fast_tables[component.dc_table]);
  const uint32_t predictor =
      static_cast<uint32_t>(component.dc_predictor) + static_cast<uint32_t>(dc.value);
  component.dc_predictor = static_cast<int32_t>(predictor);
  coeffs[0] = static_cast<int32_t>(predictor * quant[0]);
  // Whether any coefficient lies beyond the int16 range, which the inverse
  // DCT's 16-bit products must not meet (off the codes' dependency chain,
  // so nearly free here): c lies in it when c + 2^15 is below 2^16, so the
  // bits of all those sums ORed together show at bit 16 and up whether any
  // lies outside.
  uint32_t high = static_cast<uint32_t>(coeffs[0]) + 0x8000u;

  // AC: run/size symbols up to the end of block or coefficient 63. Rows
  // that receive no coefficient stay zero, which is what the row transform
  // makes of them, so only the others are transformed.
  uint32_t rows = 1;
  int32_t k = 0;
  // A block that cannot go on: the reader's place is kept, the coefficients
  // written so far are cleared (every block begins on zeros), and `code`
  // kept as the failure (JPEG_OK: a missing code has set it already).
  auto abandon = [&](int32_t code) {
    store_reader(r);
    std::memset(coeffs, 0, sizeof d.block_coeffs);
    if (code != JPEG_OK) jpeg_fail(code);
  };
  do {
    const Code c = reader_code<kWide, kFast>(r, ac_table, ac_fast);
    const int32_t rs = c.symbol;
    const int32_t v = c.value;
    if (rs < 0) return abandon(JPEG_OK);
    // Size 0: the end of block, sixteen zeros, or no symbol of baseline.
    if ((rs & 15) == 0 && rs != 0xF0) {
      if (rs == 0x00) break;
      return abandon(JPEG_SYNTAX_ERROR);
    }
    k += (rs >> 4) + 1;
    if (k > 63) return abandon(JPEG_SYNTAX_ERROR);
    // |v| < 2^15 and the factor is below 2^8: the product cannot wrap.
    const int32_t at = ZIGZAG[k];
    coeffs[at] = v * quant[k];
    high |= static_cast<uint32_t>(coeffs[at]) + 0x8000u;
    rows |= 1u << (at >> 3);
  } while (k < 63);
  store_reader(r);
  transform<kPlainIdct>(coeffs, rows, k == 0, (high >> 16) == 0, out, component.row_stride);
}

}  // namespace

void read_block(JpegComponent& component, uint8_t* out) {
  decode_block<TARVEL_FAST_SCALAR != 0, TARVEL_FAST_SCALAR != 0, false>(component, out);
}

void read_block_plain(JpegComponent& component, uint8_t* out) {
  decode_block<false, false, true>(component, out);
}

namespace {

// The MCUs of the scan, each block through kBlock, with a restart marker
// after every restart interval.
template <void (*kBlock)(JpegComponent&, uint8_t*)>
void scan_mcus() {
  JpegDecoder& d = jpeg_state;
  int32_t mcus_to_restart = d.restart_interval;
  int32_t expected_restart = 0;
  for (int32_t mcu_row = 0;;) {
    // Where each block row of this band starts in each component's ring
    // (a sampling factor is a power of two in a nibble: 8 at most).
    uint8_t* band_rows[3][8];
    for (int32_t i = 0; i < d.component_count; ++i) {
      const JpegComponent& c = d.components[i];
      for (int32_t by = 0; by < c.v_samp; ++by) {
        const int32_t ring_row = 8 * (mcu_row * c.v_samp + by) % c.ring_rows;
        band_rows[i][by] = c.samples + static_cast<ptrdiff_t>(ring_row) * c.row_stride;
      }
    }
    for (int32_t mcu_col = 0; mcu_col < d.mcus_x; ++mcu_col) {
      for (int32_t i = 0; i < d.component_count; ++i) {
        JpegComponent& c = d.components[i];
        for (int32_t by = 0; by < c.v_samp; ++by) {
          uint8_t* const row_start = band_rows[i][by];
          for (int32_t bx = 0; bx < c.h_samp; ++bx) {
            kBlock(c, row_start + 8 * (static_cast<ptrdiff_t>(mcu_col) * c.h_samp + bx));
            if (d.status != JPEG_OK) return;
          }
        }
      }
      if (mcu_col + 1 == d.mcus_x) {
        // A whole band is decoded: the image rows it completes are made now,
        // before the next band takes the ring rows of the one before.
        convert_band_rows(mcu_row + 1);
        if (mcu_row + 1 == d.mcus_y) {
          d.scan_done = true;
          return;
        }
      }
      if (d.restart_interval != 0 && --mcus_to_restart == 0) {
        align_to_byte();
        const int32_t marker = take_bits(16);
        if ((marker & 0xFFF8) != 0xFFD0 || (marker & 7) != expected_restart) {
          return jpeg_fail(JPEG_SYNTAX_ERROR);
        }
        expected_restart = (expected_restart + 1) & 7;
        mcus_to_restart = d.restart_interval;
        for (JpegComponent& c : d.components) c.dc_predictor = 0;
      }
    }
    ++mcu_row;
  }
}

}  // namespace

// The scan header (T.81 B.2.3: Ns, then Csj and Tdj/Taj per component, Ss,
// Se, Ah/Al, which baseline fixes at 0, 63, 0), then the MCUs of the scan with
// a restart marker after every restart interval.
void parse_scan() {
  JpegDecoder& d = jpeg_state;
  read_segment_length();
  if (d.status != JPEG_OK) return;
  // A scan that does not hold every component of the frame is well formed
  // but cannot be decoded here; its header is shorter than a full one, so the
  // count is looked at before the length is held against the frame's.
  if (d.segment_left >= 1 && d.input[0] != d.component_count) return jpeg_fail(JPEG_UNSUPPORTED);
  if (d.segment_left < 2 * d.component_count + 4) return jpeg_fail(JPEG_SYNTAX_ERROR);
  // A scan before any frame header that names no components has no planes
  // to decode into: it must not pass for an empty image.
  if (d.component_count == 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
  skip_input(1);
  for (int32_t i = 0; i < d.component_count; ++i) {
    JpegComponent& c = d.components[i];
    const int32_t selector = d.input[0];
    const int32_t tables = d.input[1];
    if (selector != c.id || (tables & 0xEE) != 0) return jpeg_fail(JPEG_SYNTAX_ERROR);
    c.dc_table = tables >> 4;
    c.ac_table = 2 + (tables & 15);
    skip_input(2);
  }
  if (d.input[0] != 0 || d.input[1] != 63 || d.input[2] != 0) return jpeg_fail(JPEG_UNSUPPORTED);
  skip_input(d.segment_left);
  if (d.status != JPEG_OK) return;
  build_huffman_tables();
  if (d.status != JPEG_OK) return;

  if (plain_twins()) {
    scan_mcus<read_block_plain>();
  } else {
    scan_mcus<read_block>();
  }
}

}  // namespace jpeg_detail
