// An independent JPEG decoder for tests, built on libjpeg-turbo (integer
// inverse DCT, its default upsampling), and the PSNR comparison used to judge
// how close our pixels are to its pixels.
#pragma once

#include <cstdint>
#include <vector>

struct RefJpeg {
  bool ok = false;  // false when libjpeg-turbo fails or warns on the file
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;  // width x height x channels, rows top first
};

RefJpeg ref_jpeg_decode(const std::vector<uint8_t>& file);

struct Closeness {
  double psnr;   // 99 when identical
  int max_diff;  // largest difference of one sample
};

// a and b must have the same size.
Closeness compare_samples(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
