// The test pictures (see pictures.h).
#include "support/pictures.h"

// Each sample advances the xorshift state, ramp samples too, so a noisy patch's bytes depend on
// where the patch lies in the picture and not only on the seed.
Bytes test_picture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
  Bytes px(size_t{w} * h * channels);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t i = 0; i < w; ++i) {
      uint8_t* p = &px[(size_t{y} * w + i) * channels];
      // Tiles are 29 columns by 17 rows; a tile is noise when its tile column plus tile row is a
      // multiple of 4, e.g. tile (0, 0) or (1, 3).
      const bool noisy = ((i / 29) + (y / 17)) % 4 == 0;
      for (uint32_t c = 0; c < channels; ++c) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[c] = noisy ? static_cast<uint8_t>(x) : static_cast<uint8_t>(i * (c + 1) / 3 + y * (4 - c));
      }
    }
  }
  return px;
}
