// Builds small baseline JPEG files byte by byte for decoder tests: the
// segments from a plain description, and the entropy-coded data from a list
// of Huffman symbols and values through a bit writer that stuffs 0xFF bytes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "support/files.h"

namespace jpeg_test {

// One Huffman table as DHT stores it: code counts per length 1..16, then the
// symbols in code order.
struct HuffmanCounts {
  uint8_t counts[16];
  Bytes symbols;
};

// Canonical codes: symbol -> (code, length).
inline std::map<uint8_t, std::pair<uint32_t, int>> canonical_codes(const HuffmanCounts& layout) {
  std::map<uint8_t, std::pair<uint32_t, int>> codes;
  uint32_t code = 0;
  size_t next = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < layout.counts[length - 1]; ++i) {
      codes[layout.symbols.at(next++)] = {code, length};
      ++code;
    }
    code <<= 1;
  }
  return codes;
}

// Writes bits first-bit-highest; every whole byte 0xFF is followed by the
// stuffing byte (0x00 unless told otherwise).
struct BitWriter {
  Bytes bytes;
  uint32_t pending = 0;
  int pending_bits = 0;
  uint8_t stuffing = 0x00;
  int stuffed = 0;  // how many 0xFF data bytes were written

  void put(uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      pending = (pending << 1) | ((bits >> i) & 1u);
      if (++pending_bits == 8) {
        bytes.push_back(static_cast<uint8_t>(pending));
        if (pending == 0xFF) {
          bytes.push_back(stuffing);
          ++stuffed;
        }
        pending = 0;
        pending_bits = 0;
      }
    }
  }
  // Pads the partial byte with 1-bits, as encoders do before a marker.
  void flush() {
    if (pending_bits > 0) put(0xFFu >> pending_bits, 8 - pending_bits);
  }
  void raw(std::initializer_list<uint8_t> b) {
    flush();
    bytes.insert(bytes.end(), b);
  }
};

// Emits Huffman symbols and the magnitude bits of their values.
struct SymbolWriter {
  BitWriter bits;
  std::map<uint8_t, std::pair<uint32_t, int>> codes[4];  // slots as in the decoder

  void symbol(int slot, uint8_t sym) {
    const auto& c = codes[slot].at(sym);
    bits.put(c.first, c.second);
  }
  // The symbol, then its value in (sym & 15) bits; negative values in the
  // one's complement form of the magnitude coding.
  void value(int slot, uint8_t sym, int32_t v) {
    symbol(slot, sym);
    const int s = sym & 15;
    if (s == 0) return;
    const uint32_t m = v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + (1 << s) - 1);
    bits.put(m, s);
  }
  // The size category of a DC difference.
  static uint8_t size_of(int32_t v) {
    uint32_t a = v < 0 ? static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
    uint8_t s = 0;
    while (a != 0) {
      ++s;
      a >>= 1;
    }
    return s;
  }
  void dc(int slot, int32_t diff) { value(slot, size_of(diff), diff); }
};

struct FrameComponent {
  uint8_t id;
  uint8_t sampling;  // h << 4 | v
  uint8_t quant;
};

struct ScanComponent {
  uint8_t selector;
  uint8_t tables;  // dc << 4 | ac
};

struct JpegLayout {
  uint16_t width = 8;
  uint16_t height = 8;
  std::vector<FrameComponent> frame{{1, 0x11, 0}};
  std::vector<std::pair<uint8_t, Bytes>> quant;                // index, 64 factors (zigzag)
  std::vector<std::pair<uint8_t, HuffmanCounts>> huffman;        // Tc << 4 | Th, table
  int restart_interval = -1;                                   // -1: no DRI segment
  std::vector<ScanComponent> scan{{1, 0x00}};
  uint8_t spectral_start = 0, spectral_end = 63, approximation = 0;
  bool scan_before_frame = false;
  size_t scan_trim = 0;  // bytes cut from the end of the scan header
};

inline void put_segment(Bytes& out, uint8_t marker, const Bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  const size_t length = payload.size() + 2;
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), payload.begin(), payload.end());
}

inline Bytes scan_header(const JpegLayout& layout) {
  Bytes sos{static_cast<uint8_t>(layout.scan.size())};
  for (const ScanComponent& c : layout.scan) {
    sos.push_back(c.selector);
    sos.push_back(c.tables);
  }
  sos.push_back(layout.spectral_start);
  sos.push_back(layout.spectral_end);
  sos.push_back(layout.approximation);
  sos.resize(sos.size() - layout.scan_trim);
  return sos;
}

// SOI, tables, frame, scan header, then `data` as the entropy-coded segment.
// No EOI is added: callers append it (or not) to `data`.
inline Bytes build_jpeg(const JpegLayout& layout, const Bytes& data) {
  Bytes out{0xFF, 0xD8};
  if (layout.scan_before_frame) put_segment(out, 0xDA, scan_header(layout));
  for (const auto& q : layout.quant) {
    Bytes payload{q.first};
    payload.insert(payload.end(), q.second.begin(), q.second.end());
    put_segment(out, 0xDB, payload);
  }
  Bytes sof{8,
            static_cast<uint8_t>(layout.height >> 8),
            static_cast<uint8_t>(layout.height),
            static_cast<uint8_t>(layout.width >> 8),
            static_cast<uint8_t>(layout.width),
            static_cast<uint8_t>(layout.frame.size())};
  for (const FrameComponent& c : layout.frame) {
    sof.push_back(c.id);
    sof.push_back(c.sampling);
    sof.push_back(c.quant);
  }
  put_segment(out, 0xC0, sof);
  for (const auto& h : layout.huffman) {
    Bytes payload{h.first};
    payload.insert(payload.end(), h.second.counts, h.second.counts + 16);
    payload.insert(payload.end(), h.second.symbols.begin(), h.second.symbols.end());
    put_segment(out, 0xC4, payload);
  }
  if (layout.restart_interval >= 0) {
    put_segment(out, 0xDD,
                Bytes{static_cast<uint8_t>(layout.restart_interval >> 8),
                      static_cast<uint8_t>(layout.restart_interval)});
  }
  put_segment(out, 0xDA, scan_header(layout));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace jpeg_test
