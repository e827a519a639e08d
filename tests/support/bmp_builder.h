// The one bitmap builder: a "BM" file with a 40-byte info header (or
// another size, with the masks inside it) from a layout, and the offsets of
// the header fields that tests edit afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/files.h"

// File offsets of the fields the tests edit.
constexpr size_t kBmpOffset = 10, kBmpHeaderSize = 14, kBmpWidth = 18, kBmpHeight = 22,
                 kBmpBits = 28, kBmpCompression = 30, kBmpImageSize = 34, kBmpColoursUsed = 46;

struct BmpLayout {
  int32_t width;
  int32_t height;  // negative: top-down
  uint32_t bits;
  uint32_t compression = 0;
  std::vector<uint32_t> palette = {};  // 0xRRGGBB
  Bytes pixels = {};                   // as stored, after the palette
  std::vector<uint32_t> masks = {};    // after a 40-byte header, or in a larger one
  uint32_t header_size = 40;
};

// The file: headers, masks, palette (its count in the colours-used field)
// and the pixel data as given; the image-size field stays 0.
Bytes make_bmp(const BmpLayout& layout);
