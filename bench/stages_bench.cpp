// Micro-benchmarks of the stages after decoding: the alpha pass (the driver's
// brightness_to_alpha, in place on the loaded buffer) and the PNG write (the
// layer's png_write_image into a file, and image_save_file with its temporary
// file and rename). Two pictures of the end-to-end inputs' sizes: a 1920 x 1080
// glow on black, which deflates well, and a 4000 x 3000 noisy photo-like one,
// which does not.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"
#include "png/png.h"
#include "sys/pool.h"
#include "sys/thread.h"
#include "tool/convert.h"

namespace {

enum Content : int64_t { GLOW = 0, PHOTO = 1 };

// RGBA pixels made from a fixed seed; the stored alpha is 255 as after
// loading a JPEG or RGB PNG.
std::vector<uint8_t> make_picture(int32_t w, int32_t h, Content content) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  struct Glow {
    int32_t x, y, r;
    uint8_t rgb[3];
  };
  std::vector<Glow> glows(24);
  for (Glow& g : glows) {
    g.x = int32_t(next() % uint32_t(w));
    g.y = int32_t(next() % uint32_t(h));
    g.r = 20 + int32_t(next() % 160);
    for (uint8_t& c : g.rgb) c = uint8_t(next());
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      int32_t rgb[3] = {0, 0, 0};
      if (content == GLOW) {
        for (const Glow& g : glows) {
          const int64_t dx = x - g.x, dy = y - g.y, r2 = int64_t(g.r) * g.r;
          const int64_t d2 = dx * dx + dy * dy;
          if (d2 >= r2) continue;
          const int64_t f = (r2 - d2) * 256 / r2;  // 0..256, brightest in the middle
          for (int c = 0; c < 3; ++c) rgb[c] += int32_t(g.rgb[c] * f * f / 65536);
        }
      } else {
        const int32_t noise = int32_t(next() % 17) - 8;
        rgb[0] = 60 + x * 120 / w + noise;
        rgb[1] = 90 + y * 100 / h + noise;
        rgb[2] = 200 - (x + y) * 120 / (w + h) + noise;
      }
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(rgb[c] < 0 ? 0 : rgb[c] > 255 ? 255 : rgb[c]);
      p[3] = 255;
    }
  }
  return px;
}

struct Case {
  int32_t width, height;
  std::vector<uint8_t> pixels;
};

const Case& picture(const benchmark::State& state) {
  static Case glow{1920, 1080, make_picture(1920, 1080, GLOW)};
  static Case photo{4000, 3000, make_picture(4000, 3000, PHOTO)};
  return state.range(0) == GLOW ? glow : photo;
}

std::string scratch_path() {
  return (std::filesystem::temp_directory_path() / "tarvel_stages_bench.png").string();
}

void set_label(benchmark::State& state, const Case& c) {
  state.SetLabel(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (state.range(0) == GLOW ? " glow" : " photo"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.pixels.size()));
}

void BM_AlphaPass(benchmark::State& state) {
  const Case& c = picture(state);
  image_codecs_init();
  for (auto _ : state) {
    state.PauseTiming();
    Image image{IMAGE_JPEG, c.width, c.height, static_cast<uint8_t*>(image_alloc(c.pixels.size())), false};
    if (!image.pixels) {
      state.SkipWithError("out of memory");
      break;
    }
    std::memcpy(image.pixels, c.pixels.data(), c.pixels.size());
    state.ResumeTiming();
    brightness_to_alpha(&image);
    benchmark::DoNotOptimize(image.pixels);
    state.PauseTiming();
    image_free(&image);
    state.ResumeTiming();
  }
  set_label(state, c);
}

void BM_PngWriteImage(benchmark::State& state) {
  const Case& c = picture(state);
  image_codecs_init();
  const std::string path = scratch_path();
  for (auto _ : state) {
    PngState png{};
    if (png_create_file(&png, path.c_str()) != 0) {
      state.SkipWithError("cannot create the scratch file");
      break;
    }
    const int written = png_write_image(&png, uint32_t(c.width), uint32_t(c.height), 8, 6, c.pixels.data());
    if (png_end_file(&png) != 0 || written != PNG_NO_ERROR) {
      state.SkipWithError("write failed");
      break;
    }
  }
  std::remove(path.c_str());
  set_label(state, c);
}

void BM_ImageSaveFile(benchmark::State& state) {
  const Case& c = picture(state);
  image_codecs_init();
  const std::string path = scratch_path();
  Image image{IMAGE_PNG, c.width, c.height, const_cast<uint8_t*>(c.pixels.data()), true};
  for (auto _ : state) {
    if (image_save_file(&image, path.c_str()) != 0) {
      state.SkipWithError("save failed");
      break;
    }
  }
  std::remove(path.c_str());
  set_label(state, c);
}

BENCHMARK(BM_AlphaPass)->Arg(GLOW)->Arg(PHOTO)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngWriteImage)->Arg(GLOW)->Arg(PHOTO)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageSaveFile)->Arg(GLOW)->Arg(PHOTO)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The pool as the driver starts it, around the benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)pool_start(thread_core_count() - 1);
  benchmark::RunSpecifiedBenchmarks();
  pool_stop();
  benchmark::Shutdown();
  return 0;
}
