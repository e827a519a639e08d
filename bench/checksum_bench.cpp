// Micro-benchmark of the reader's Adler-32 (png/png_adler.h): the fast path,
// its plain twin and zlib's adler32, each over a buffer of random bytes in
// pieces of 32 KiB, as an inflate updates the value over each piece of
// output it writes. The argument is the buffer's size: 32 KiB (the piece in
// the first-level cache, as right after the inflate wrote it) and 64 MiB
// (from memory). Bytes per second is of checksummed bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "png/png_adler.h"

namespace {

constexpr size_t kPiece = 32768;

enum Which : int { FAST, PLAIN, ZLIB };

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  uint32_t seed = 12345;
  for (uint8_t& b : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

template <Which W>
void BM_Adler32(benchmark::State& state) {
  const std::vector<uint8_t> bytes = random_bytes(static_cast<size_t>(state.range(0)));
  uint32_t adler = png_detail::kAdlerStart;
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      if constexpr (W == FAST) {
        adler = png_detail::adler32_update(adler, bytes.data() + at, kPiece);
      } else if constexpr (W == PLAIN) {
        adler = png_detail::adler32_update_plain(adler, bytes.data() + at, kPiece);
      } else {
        adler = static_cast<uint32_t>(adler32(adler, bytes.data() + at, static_cast<uInt>(kPiece)));
      }
    }
    benchmark::DoNotOptimize(adler);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Adler32, ZLIB)->Arg(32 << 10)->Arg(64 << 20);
BENCHMARK_TEMPLATE(BM_Adler32, PLAIN)->Arg(32 << 10)->Arg(64 << 20);
BENCHMARK_TEMPLATE(BM_Adler32, FAST)->Arg(32 << 10)->Arg(64 << 20);

BENCHMARK_MAIN();
