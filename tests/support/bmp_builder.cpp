// The bitmap builder (see bmp_builder.h).
#include "support/bmp_builder.h"

#include "support/bytes.h"

// Builds the file as one buffer: the header and mask/palette area is zero-filled up to the pixel
// offset, the fields are patched in place, and the pixels are appended. For example, a 40-byte
// header with 3 masks and 2 palette entries gives an offset of 14 + 40 + 12 + 8 = 74.
Bytes make_bmp(const BmpLayout& s) {
  const bool masks_after = s.header_size == 40 && !s.masks.empty();
  const size_t offset =
      14 + s.header_size + (masks_after ? 4 * s.masks.size() : 0) + 4 * s.palette.size();
  Bytes b(offset, 0);
  b[0] = 'B';
  b[1] = 'M';
  // The file-size field at byte 2 counts the headers, masks, palette and pixels.
  set_le(&b, 2, offset + s.pixels.size(), 4);
  set_le(&b, kBmpOffset, offset, 4);
  set_le(&b, kBmpHeaderSize, s.header_size, 4);
  set_le(&b, kBmpWidth, uint32_t(s.width), 4);
  set_le(&b, kBmpHeight, uint32_t(s.height), 4);
  set_le(&b, 26, 1, 2);
  set_le(&b, kBmpBits, s.bits, 2);
  set_le(&b, kBmpCompression, s.compression, 4);
  set_le(&b, kBmpColoursUsed, s.palette.size(), 4);
  size_t at = 14 + s.header_size;
  if (masks_after) {
    for (uint32_t m : s.masks) set_le(&b, at, m, 4), at += 4;
  } else {
    // Masks that go inside a larger header start at byte 54. `at` stays at the header's end, so
    // the palette follows the header directly.
    for (size_t i = 0; i < s.masks.size(); i++) set_le(&b, 14 + 40 + 4 * i, s.masks[i], 4);
  }
  // Each 0xRRGGBB entry is written least significant first, so it is stored as blue, green, red,
  // 0.
  for (uint32_t c : s.palette) set_le(&b, at, c, 4), at += 4;
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  return b;
}
