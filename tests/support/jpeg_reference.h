// An independent JPEG decoder for tests, built on libjpeg-turbo (integer
// inverse DCT, its default upsampling), its encoder for pictures too large
// to keep as fixtures, and the PSNR comparison used to judge how close our
// pixels are to its pixels.
#pragma once

#include <cstdint>
#include <vector>

struct RefJpeg {
  bool ok = false;  // false when libjpeg-turbo fails or warns on the file
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;  // width x height x channels, rows top first
};

RefJpeg ref_jpeg_decode(const std::vector<uint8_t>& file);

// A baseline JPEG of width x height samples (channels 3: RGB, each
// component of a colour file sampled h_samp x v_samp for luma and 1 x 1 for
// chroma; channels 1: grey), at quality 90 with the integer DCT and a
// restart marker every `restart` MCUs (0: none). Empty when libjpeg-turbo
// fails.
std::vector<uint8_t> ref_jpeg_encode(int width, int height, int channels,
                                     const std::vector<uint8_t>& samples, int h_samp = 1,
                                     int v_samp = 1, int restart = 0);

struct Closeness {
  double psnr;   // 99 when identical
  int max_diff;  // largest difference of one sample
};

// a and b must have the same size.
Closeness compare_samples(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
