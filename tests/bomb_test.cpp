// Files that claim far more than their bytes could describe, and files
// without pixels. The bombs of tests/data/bombs/ (made by tests/make_bombs.py)
// run through the built tool under a 512 MiB address-space limit: each is
// refused with its line before anything that grows with the picture is
// allocated, so a regression shows as a different line (the allocation
// failing under the limit) rather than as a machine brought to its knees.
// Beside them, honest files at each format's densest encoding still decode,
// and the same bytes claiming a larger picture do not.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "support/bmp_builder.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/process.h"

namespace {

const std::string kBombs = std::string(TARVEL_SOURCE_DIR) + "/tests/data/bombs/";

// A sanitizer build reserves terabytes of address space for its shadow
// memory, so no address-space limit can be put on it; there the lines are
// checked alone.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanLimitMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCanLimitMemory = false;
#else
constexpr bool kCanLimitMemory = true;
#endif
#else
constexpr bool kCanLimitMemory = true;
#endif

// The tool on one file, in a folder of its own, with at most 512 MiB of
// address space.
ProcessResult run_limited(const TempDir& dir, const std::string& name) {
  const char* script = kCanLimitMemory ? "ulimit -v 524288 && exec \"$0\" \"$1\"" : "exec \"$0\" \"$1\"";
  return run_process({"/bin/sh", "-c", script, TARVEL_EXE, name}, dir.path);
}

TEST(Bombs, AreRefusedUnderAMemoryLimitAndWriteNothing) {
  const std::string too_large = "image too large:";
  const std::string no_pixels = "Image width or height is zero.\n";
  const struct {
    const char* file;
    std::string lines;  // the image module's lines before "can't open:"
  } cases[] = {
      {"rle8-32768x32767.bmp", too_large + "32768x32767\n"},
      {"rle4-32768x32767.bmp", too_large + "32768x32767\n"},
      {"rle8-rows-32768x32767.bmp", too_large + "32768x32767\n"},
      {"grey-65535x16383.jpg", too_large + "65535x16383\n"},
      {"colour-65535x16383.jpg", too_large + "65535x16383\n"},
      {"grey-4097x4096.jpg", too_large + "4097x4096\n"},
      {"png-1073741823x1.png", too_large + "1073741823x1\n"},
      {"png-1x1073741823.png", too_large + "1x1073741823\n"},
      {"png-0x2147483647.png", "png_open_read error:" + no_pixels},
      {"png-2147483647x0.png", "png_open_read error:" + no_pixels},
      {"png-0x0.png", "png_open_read error:" + no_pixels},
      {"bmp-0x100.bmp", no_pixels},
      {"bmp-100x0.bmp", no_pixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = read_file(kBombs + c.file);
    ASSERT_FALSE(bytes.empty()) << "run tests/make_bombs.py";
    EXPECT_LT(bytes.size(), 512u) << "a bomb is a few hundred bytes";
    TempDir dir;
    write_file(dir / c.file, bytes);
    const ProcessResult r = run_limited(dir, c.file);
    EXPECT_EQ(r.out, cant_open(c.file, c.lines));
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{c.file});
    EXPECT_EQ(read_file(dir / c.file), bytes);
  }
}

// The limit leaves room for a real conversion: a frame of 4096 x 4096, at
// the floor below which no file is refused for its size, converts under it
// although its file has no scan bytes at all.
TEST(Bombs, AtTheFloorAPictureConvertsUnderTheSameLimit) {
  const std::string bytes = read_file(kBombs + "grey-4096x4096.jpg");
  ASSERT_FALSE(bytes.empty());
  TempDir dir;
  write_file(dir / "floor.jpg", bytes);
  const ProcessResult r = run_limited(dir, "floor.jpg");
  EXPECT_EQ(r.out, saved("floor.jpg", "floor.png"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(file_exists(dir / "floor.png"));
}

// An RGBA PNG whose header claims width x height over one row of `width`
// zero pixels at zlib's best compression (made once per width).
std::string zero_png(uint32_t width, uint32_t header_height) {
  static uint32_t made_for = 0;
  static std::string z;
  if (made_for != width) {
    const std::string raw(size_t{width} * 4 + 1, '\0');
    uLongf n = compressBound(raw.size());
    z.assign(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&z[0]), &n,
                        reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
              Z_OK);
    z.resize(n);
    made_for = width;
  }
  std::string ihdr;
  put_be(&ihdr, width, 4);
  put_be(&ihdr, header_height, 4);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + png_make_chunk("IHDR", ihdr) + png_make_chunk("IDAT", z) +
         png_make_chunk("IEND", std::string());
}

// An RLE8 bitmap of width x height pixels of palette entry 0, every row
// written as runs of 255 (the most one run holds) and an end of line.
std::string dense_rle8(int32_t width, int32_t height) {
  Bytes data;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t left = width; left > 0; left -= 255) {
      data.push_back(static_cast<uint8_t>(left < 255 ? left : 255));
      data.push_back(0);
    }
    data.insert(data.end(), {0, 0});
  }
  data.insert(data.end(), {0, 1});
  const Bytes f = make_bmp({width, height, 8, 1, {0x102030}, data});  // one palette entry
  return std::string(f.begin(), f.end());
}

// image_decode's result and lines; the record is released.
std::string decode(const std::string& file, int32_t* result) {
  Image image{0, -7, -7, nullptr, false};
  const std::string out = capture_stdout([&] {
    *result = image_decode(&image, reinterpret_cast<const uint8_t*>(file.data()),
                           static_cast<int32_t>(file.size()));
  });
  if (*result == 0) image_free(&image);
  return out;
}

// Each format's densest honest encoding of a picture above the floor
// decodes; the same bytes claiming a larger picture are refused.
TEST(Bombs, HonestFilesAtTheirDensestStillDecode) {
  // The JPEG bomb of 4097 x 4096 with its scan: 513 x 512 blocks of two
  // 1-bit codes each, all 0-bits.
  std::string jpeg = read_file(kBombs + "grey-4097x4096.jpg");
  ASSERT_GT(jpeg.size(), 2u);
  jpeg.insert(jpeg.size() - 2, std::string(513 * 512 * 2 / 8, '\0'));
  const struct {
    const char* what;
    std::string file;
    std::string lines;  // empty: decodes
  } cases[] = {
      {"PNG, one row of 20000000 zero pixels", zero_png(20000000, 1), ""},
      {"PNG, the same stream claiming two rows", zero_png(20000000, 2),
       "image too large:20000000x2\n"},
      {"RLE8 of 4100 x 4100 in runs of 255", dense_rle8(4100, 4100), ""},
      {"JPEG of 4097 x 4096 with its 2 bits per block", jpeg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t result = 99;
    const std::string out = decode(c.file, &result);
    EXPECT_EQ(out, c.lines);
    EXPECT_EQ(result, c.lines.empty() ? 0 : -1);
  }
}

// The rule itself at its edges: the floor, the capacity, the sides.
TEST(Bombs, SizeCheckEdges) {
  const struct {
    uint32_t width, height;
    uint64_t capacity;
    const char* lines;  // empty: taken
  } cases[] = {
      {4096, 4096, 0, ""},  // at the floor, nothing is refused
      {4097, 4096, 0, "image too large:4097x4096\n"},
      {4097, 4096, uint64_t{4097} * 4096, ""},
      {4097, 4096, uint64_t{4097} * 4096 - 1, "image too large:4097x4096\n"},
      {32768, 32767, UINT64_MAX, ""},
      {32768, 32768, UINT64_MAX, "image too large:32768x32768\n"},
      {0, 5, UINT64_MAX, "Image width or height is zero.\n"},
      {5, 0, UINT64_MAX, "Image width or height is zero.\n"},
      {0, 0x80000000u, UINT64_MAX, "Image width or height is zero.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    uint64_t bytes = 7;
    bool taken = false;
    const std::string out = capture_stdout([&] { taken = image_check_size(c.width, c.height, c.capacity, &bytes); });
    EXPECT_EQ(out, c.lines);
    EXPECT_EQ(taken, std::string(c.lines).empty());
    EXPECT_EQ(bytes, taken ? uint64_t{c.width} * c.height * 4 : 7u);
  }
}

}  // namespace
