// Decode time of a photo-sized JPEG (4000 x 3000, 4:2:0, quality 90) with our
// decoder and with libjpeg-turbo (integer inverse DCT, default upsampling),
// on the same file in the same run. The reference writes into one buffer
// kept across its runs; our decoder allocates its RGBA output on every
// decode, so it is timed both so (as the tool runs it) and with an allocator
// that hands the freed output back, which leaves only the decode itself. The picture is generated at set-up from
// a fixed seed: smooth gradients with fine texture and noise, so that the
// entropy-coded data is about as dense as a photograph's. Beside it, a file
// of nothing but Huffman-table segments, whose cost must follow its bytes.
#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"
#include "sys/memory.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

std::vector<uint8_t> make_picture() {
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double u = x / double(kWidth), v = y / double(kHeight);
      const double texture = 18 * std::sin(x * 0.21 + 7 * std::sin(y * 0.013)) * std::cos(y * 0.17);
      const double base[3] = {120 + 80 * std::sin(3.1 * u + 1.3 * v),
                              110 + 70 * std::cos(2.3 * v - 1.7 * u),
                              130 + 60 * std::sin(4.2 * v + 0.5) * std::cos(2.0 * u)};
      for (int c = 0; c < 3; ++c) {
        const int value = static_cast<int>(base[c] + texture + noise(rng));
        rgb[(static_cast<size_t>(y) * kWidth + x) * 3 + c] =
            static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      }
    }
  }
  return rgb;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr 4:2:0
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + static_cast<size_t>(cinfo.next_scanline) * kWidth * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> file(out, out + size);
  std::free(out);
  return file;
}

const std::vector<uint8_t>& photo() {
  static const std::vector<uint8_t> file = [] {
    const std::vector<uint8_t> f = encode(make_picture());
    std::printf("test photo: %d x %d, 4:2:0, quality 90, %zu bytes\n", kWidth, kHeight, f.size());
    return f;
  }();
  return file;
}

void BM_TarvelDecode(benchmark::State& state) {
  const std::vector<uint8_t>& file = photo();
  for (auto _ : state) {
    const int32_t code = jpeg_decode(file.data(), static_cast<int32_t>(file.size()));
    if (code != JPEG_OK) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(jpeg_image());
  }
  jpeg_release();
}

// An allocator that keeps the last buffer freed and hands it out again for a
// request of the same size, so that the decoder's output, like the reference's
// below, is written into memory that is already mapped. Its blocks come from
// the system layer, as the decoder's own do, so that they lie on the same
// (huge) pages and only the page faults are saved.
struct Recycler {
  void* handed = nullptr;  // the largest block handed out, and its size
  size_t handed_size = 0;
  void* kept = nullptr;  // that block once freed, kept for the next request
  size_t kept_size = 0;
};
Recycler recycler;
void* recycling_alloc(size_t size) {
  void* p = nullptr;
  if (recycler.kept != nullptr && recycler.kept_size == size) {
    p = recycler.kept;
    recycler.kept = nullptr;
  } else {
    p = sys_alloc(size);
  }
  if (size >= recycler.handed_size) {
    recycler.handed = p;
    recycler.handed_size = size;
  }
  return p;
}
void recycling_free(void* p) {
  if (p != nullptr && p == recycler.handed) {
    sys_free(recycler.kept);
    recycler.kept = p;
    recycler.kept_size = recycler.handed_size;
    recycler.handed = nullptr;
    recycler.handed_size = 0;
    return;
  }
  sys_free(p);
}

void BM_TarvelDecodeReusedOutput(benchmark::State& state) {
  const std::vector<uint8_t>& file = photo();
  jpeg_set_allocator(recycling_alloc, recycling_free);
  for (auto _ : state) {
    const int32_t code = jpeg_decode(file.data(), static_cast<int32_t>(file.size()));
    if (code != JPEG_OK) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(jpeg_image());
  }
  jpeg_release();
  jpeg_set_allocator(nullptr, nullptr);
  sys_free(recycler.kept);
  recycler = Recycler{};
}

void BM_LibjpegTurboDecode(benchmark::State& state) {
  const std::vector<uint8_t>& file = photo();
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.output_scanline) * kWidth * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(rgb.data());
  }
}

// A file of nothing but table definitions: 16 MiB of DHT segments, each full
// of one-code DC tables, ended by EOI. Its cost must follow its bytes (the
// tables are built only for a scan, and this file has none).
void BM_TableSegments(benchmark::State& state) {
  const uint8_t table[18] = {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  constexpr int kPerSegment = 65533 / 18;
  std::vector<uint8_t> file = {0xFF, 0xD8};
  while (file.size() < (size_t{16} << 20)) {
    const int length = 2 + kPerSegment * 18;
    file.insert(file.end(), {0xFF, 0xC4, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    for (int i = 0; i < kPerSegment; ++i) file.insert(file.end(), table, table + sizeof table);
  }
  file.insert(file.end(), {0xFF, 0xD9});
  for (auto _ : state) {
    benchmark::DoNotOptimize(jpeg_decode(file.data(), static_cast<int32_t>(file.size())));
  }
  jpeg_release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

BENCHMARK(BM_TarvelDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TableSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarvelDecodeReusedOutput)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibjpegTurboDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints, after the runs, the ratio of each of our decodes to the
// reference's, in wall and in CPU time (a shared machine disturbs the
// latter less).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Like with like: of repeated runs (--benchmark_repetitions) the
      // median alone, never a single repetition nor another aggregate (the
      // mean, the standard deviation); else the one run.
      if (r.run_type == Run::RT_Aggregate ? r.aggregate_name != "median" : r.repetitions > 1) {
        continue;
      }
      const std::string name = r.run_name.str();
      const Times t{name, r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), r.repetitions};
      if (name.find("Tarvel") != std::string::npos) ours_.push_back(t);
      if (name.find("Libjpeg") != std::string::npos) reference_ = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (reference_.wall <= 0) return;
    for (const Times& t : ours_) {
      const std::string of = t.repetitions > 1 && reference_.repetitions > 1
                                 ? "medians of " + std::to_string(t.repetitions) + " and " +
                                       std::to_string(reference_.repetitions) + " runs"
                                 : "one run each";
      std::printf("%s: ours %.1f ms (CPU %.1f), libjpeg-turbo %.1f ms (CPU %.1f), ratio %.2f (CPU %.2f; %s)\n",
                  t.name.c_str(), t.wall, t.cpu, reference_.wall, reference_.cpu,
                  t.wall / reference_.wall, t.cpu / reference_.cpu, of.c_str());
    }
  }

 private:
  struct Times {
    std::string name;
    double wall = 0, cpu = 0;
    int64_t repetitions = 1;
  };
  std::vector<Times> ours_;
  Times reference_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  photo();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
