// Conversions side by side: the decoder record, the layers' allocators and
// their set-up are each thread's own, so pictures decoded on several threads
// at once (each thread its own order) give the pixels, sizes and results
// each gives alone. Run under ThreadSanitizer with the pool's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "support/files.h"

namespace {

struct Outcome {
  int32_t result;
  int32_t width;
  int32_t height;
  std::string pixels;
};

Outcome decode(const std::string& path) {
  Image image{};
  Outcome o{};
  o.result = image_load_file(&image, path.c_str());
  if (o.result == 0) {
    o.width = image.width;
    o.height = image.height;
    o.pixels.assign(reinterpret_cast<const char*>(image.pixels),
                    size_t(uint64_t(uint32_t(image.width)) * uint32_t(image.height) * 4));
    (void)image_free(&image);
  }
  return o;
}

std::vector<std::string> pictures() {
  std::vector<std::string> paths;
  const std::string dir = std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg";
  for (const std::string& name : list_tree(dir)) paths.push_back(dir + "/" + name);
  paths.push_back(std::string(TARVEL_SOURCE_DIR) + "/examples/glow.png");
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(SideBySide, PicturesDecodedOnSeveralThreadsAtOnceGiveWhatEachGivesAlone) {
  const std::vector<std::string> paths = pictures();
  ASSERT_GE(paths.size(), 20u);
  std::vector<Outcome> alone;
  for (const std::string& p : paths) alone.push_back(decode(p));
  int32_t decoded = 0;
  for (const Outcome& o : alone) decoded += o.result == 0 ? 1 : 0;
  ASSERT_GE(decoded, 20);

  constexpr size_t kThreads = 4;
  std::vector<std::vector<Outcome>> got(kThreads, std::vector<Outcome>(paths.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < paths.size(); ++k) {
          const size_t i = (k * (2 * t + 1) + t) % paths.size();  // each thread its own order
          got[t][i] = decode(paths[i]);
        }
      }
    });
  }
  for (std::thread& one : threads) one.join();
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i] + " on thread " + std::to_string(t));
      EXPECT_EQ(got[t][i].result, alone[i].result);
      EXPECT_EQ(got[t][i].width, alone[i].width);
      EXPECT_EQ(got[t][i].height, alone[i].height);
      EXPECT_TRUE(got[t][i].pixels == alone[i].pixels);
    }
  }
}

}  // namespace
