// The PNG layer's deflate decoder driven as its callers drive it: a zlib
// stream (header taken) given in pieces and its output taken in rooms of
// chosen or random sizes, for the decoder's tests and the inflate engines'.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "png/png_deflate_decode.h"
#include "support/files.h"

// The decoder's verdict on a zlib stream whose header is taken (the
// decoder is given what follows it), the data given in pieces of `piece`
// bytes (0: whole; -1: pieces of random sizes from `rng`) and its output
// room in pieces of `room` bytes (-1: random sizes); its output in *out,
// and in *left the bytes it left untaken after the stream's end.
inline png_detail::DecodeVerdict decode_in_pieces(const Bytes& data, int piece, int room,
                                                  std::mt19937* rng, Bytes* out, size_t* left) {
  static png_detail::DeflateDecoder d;
  png_detail::deflate_decode_begin(&d);
  png_detail::DecodeVerdict v = png_detail::DECODE_GOING;
  out->clear();
  *left = 0;
  std::vector<uint8_t> space(1 << 16);
  const size_t start = std::min<size_t>(2, data.size());
  for (size_t at = start; at < data.size() || png_detail::deflate_decode_holds(&d);) {
    size_t n = data.size() - at;
    if (piece > 0) n = std::min(n, size_t(piece));
    if (piece < 0) n = std::min(n, size_t((*rng)() % 700 + 1));
    const size_t r = room > 0 ? size_t(room) : room < 0 ? (*rng)() % 3000 + 1 : space.size();
    png_detail::DeflateStep step{};
    v = png_detail::deflate_decode(&d, data.data() + at, static_cast<uint32_t>(n), space.data(),
                                   static_cast<uint32_t>(r), &step);
    out->insert(out->end(), space.data(), space.data() + step.made);
    at += step.taken;
    if (v == png_detail::DECODE_REFUSED) break;
    if (v == png_detail::DECODE_DONE && !png_detail::deflate_decode_holds(&d)) {
      *left = data.size() - at;
      break;
    }
    if (step.taken == 0 && step.made == 0) {
      EXPECT_EQ(at, data.size()) << "no step made with input and room at hand";
      break;
    }
  }
  return v;
}
