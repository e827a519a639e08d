// Failing memory and failing disks never cost a user a file. For a PNG
// converted in place (a small one, and one whose output is deflated in
// segments on worker threads), a JPEG and a bitmap converted to a new output
// or over an older one, and PNG content under a .jpg name over an older
// output, each allocation of the conversion fails in turn, then each write,
// flush, close and rename of the output: every run prints the file's banner
// and processing line first and ends with the line of the step that failed (a
// failing save prints nothing else) and -1, leaves no temporary file, and
// leaves the input and any older output exactly as they were. Then a real
// full disk: a small tmpfs filled almost to the brim.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "png/png.h"
#include "support/bmp_builder.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "tool/convert.h"
#include "sys/fault.h"

namespace {

// A 5 x 3 picture: odd width, so bitmap rows need padding.
std::vector<uint8_t> picture_rgb() {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 15; ++i) {
    rgb.push_back(static_cast<uint8_t>(i * 17));
    rgb.push_back(static_cast<uint8_t>(255 - i * 9));
    rgb.push_back(static_cast<uint8_t>(i * i));
  }
  return rgb;
}

// A 24-bit bottom-up bitmap of the picture, with a 40-byte info header.
std::string picture_bmp() {
  const std::vector<uint8_t> rgb = picture_rgb();
  const uint32_t w = 5, h = 3, stride = (w * 3 + 3) / 4 * 4;
  Bytes rows;
  for (uint32_t y = h; y-- > 0;) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &rgb[(y * w + x) * 3];
      rows.insert(rows.end(), {p[2], p[1], p[0]});
    }
    rows.insert(rows.end(), stride - w * 3, 0);
  }
  const Bytes file = make_bmp({int32_t(w), int32_t(h), 24, 0, {}, rows});
  return std::string(file.begin(), file.end());
}

std::string picture_png() { return ref_png_encode(5, 3, 2, picture_rgb()); }

// A picture whose output is deflated in several segments, on several
// workers where the machine has the cores.
std::string picture_png_segments() {
  constexpr uint32_t w = 400, h = 400;
  static_assert((uint64_t{w} * 4 + 1) * h > 2 * kPngSegmentSize, "three segments at least");
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  uint32_t x = 88172645u;
  for (size_t i = 0; i < rgb.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rgb[i] = (i / 3000) % 2 == 0 ? static_cast<uint8_t>(x) : static_cast<uint8_t>(i / 7);
  }
  return ref_png_encode(w, h, 2, rgb);
}

std::string picture_jpeg() {
  return read_file(std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg/colour-2x2.jpg");
}

struct Case {
  const char* name;
  std::string (*input_bytes)();
  const char* input;
  bool old_output;  // an older pic.png stands beside the input
};

const Case kCases[] = {
    {"png in place", picture_png, "pic.png", false},
    {"png of several deflate segments in place", picture_png_segments, "pic.png", false},
    {"jpeg to a new output", picture_jpeg, "pic.jpg", false},
    {"jpeg over an old output", picture_jpeg, "pic.jpg", true},
    {"bmp to a new output", picture_bmp, "pic.bmp", false},
    {"bmp over an old output", picture_bmp, "pic.bmp", true},
    {"png named .jpg over an old output", picture_png, "pic.jpg", true},
};

const std::string kOldOutput = "older output, not a PNG";

struct Outcome {
  int32_t result;
  std::string out;
};

// Lays down the case's files afresh and converts its input once.
Outcome convert(const TempDir& dir, const Case& c) {
  for (const std::string& name : list_tree(dir.path)) std::remove((dir / name).c_str());
  write_file(dir / c.input, c.input_bytes());
  if (c.old_output) write_file(dir / "pic.png", kOldOutput);
  Outcome run{0, ""};
  const std::string path = dir / c.input;
  run.out = capture_stdout([&] { run.result = convert_file(path.c_str()); });
  return run;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// After a failed run: the same files as before it, with the same bytes.
void expect_untouched(const TempDir& dir, const Case& c) {
  std::vector<std::string> tree{c.input};
  if (c.old_output) tree.push_back("pic.png");
  EXPECT_EQ(list_tree(dir.path), tree) << "a file was added or lost";
  EXPECT_EQ(read_file(dir / c.input), c.input_bytes()) << "the input changed";
  if (c.old_output) {
    EXPECT_EQ(read_file(dir / "pic.png"), kOldOutput) << "the old output changed";
  }
}

class Faults : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override { fault_disarm_all(); }
};

TEST_F(Faults, EveryFailingAllocationEndsWithItsLineAndLosesNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.input_bytes().empty());
    TempDir dir;
    const std::string in = dir / c.input;
    const std::string out = dir / "pic.png";
    // The allocations of loading come first, then those of the save (the
    // alpha pass works in place).
    write_file(in, c.input_bytes());
    Image image{};
    fault_arm(FAULT_ALLOC, 0);
    ASSERT_EQ(image_load_file(&image, in.c_str()), 0);
    image_free(&image);
    const int32_t loading = fault_calls(FAULT_ALLOC);
    fault_arm(FAULT_ALLOC, 0);
    const Outcome clean = convert(dir, c);
    ASSERT_EQ(clean.result, 0) << clean.out;
    const int32_t total = fault_calls(FAULT_ALLOC);
    ASSERT_GE(loading, 2) << "the file buffer and the pixel buffer at least";
    ASSERT_GT(total, loading) << "the save allocates nothing through the seam";

    int32_t in_decoder = 0;
    for (int32_t n = 1; n <= total; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
      fault_arm(FAULT_ALLOC, n);
      const Outcome run = convert(dir, c);
      fault_disarm_all();
      EXPECT_EQ(run.result, -1);
      if (run.out.find("Error decoding jpeg\n") != std::string::npos) {
        ++in_decoder;
      }
      const std::string line = n <= loading ? "can't open:" + in + "\n" : "can't save:" + out + "\n";
      // Memory is named as the cause before any line of the step that failed.
      const std::string first = head(in) + "out of memory\n";
      EXPECT_EQ(run.out.compare(0, first.size(), first), 0) << run.out;
      EXPECT_TRUE(ends_with(run.out, line)) << run.out;
      if (n > loading) {
        EXPECT_EQ(run.out, first + line);
      }
      expect_untouched(dir, c);
    }
    // A colour JPEG: three band buffers and the RGBA pixels at least are the
    // decoder's, and each of them can fail.
    if (c.input_bytes == picture_jpeg) {
      EXPECT_GE(in_decoder, 4);
    }
  }
}

TEST_F(Faults, EveryFailingWriteFlushCloseAndRenameLosesNothing) {
  struct Site {
    const char* name;
    FaultSite site;
  };
  const Site sites[] = {{"write", FAULT_WRITE},
                        {"flush", FAULT_FLUSH},
                        {"close", FAULT_CLOSE},
                        {"rename", FAULT_RENAME},
                        {"sync", FAULT_SYNC}};
  for (const Case& c : kCases) {
    for (const Site& s : sites) {
      SCOPED_TRACE(std::string(c.name) + ", " + s.name);
      TempDir dir;
      fault_arm(s.site, 0);
      const Outcome clean = convert(dir, c);
      ASSERT_EQ(clean.result, 0) << clean.out;
      const int32_t calls = fault_calls(s.site);
      // A new output is not synced (see the README): only a save that
      // replaces a file, in place or over an older output, asks.
      const bool replaces = c.old_output || std::string(c.input) == "pic.png";
      if (s.site == FAULT_SYNC && !replaces) {
        EXPECT_EQ(calls, 0) << "a new output waits for the disk";
        continue;
      }
      ASSERT_GE(calls, 1) << "a save never asks whether its " << s.name << " fails";
      for (int32_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        fault_arm(s.site, n);
        const Outcome run = convert(dir, c);
        fault_disarm_all();
        EXPECT_EQ(run.result, -1);
        EXPECT_TRUE(ends_with(run.out, "can't save:" + dir / "pic.png" + "\n")) << run.out;
        EXPECT_EQ(run.out.find("can't open:"), std::string::npos) << run.out;
        EXPECT_EQ(run.out, head(dir / c.input) + "can't save:" + dir / "pic.png" + "\n");
        expect_untouched(dir, c);
      }
    }
  }
}

TEST_F(Faults, AFullDiskIsReportedAndLosesNothing) {
  TempDir outer;
  const std::string mnt = outer / "disk";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount("tarvel-test", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "): the full-disk case needs one";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  // The input is replaced in place; its RGBA output is larger than the RGB
  // input, and the disk keeps only a few pages free once the input is in.
  const std::string input = noise_png(96, 96, 1);
  const std::string in = mnt + "/pic.png";
  write_file(in, input);
  struct statvfs fs{};
  ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
  const uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
  ASSERT_GT(free_bytes, 16384u);
  write_file(mnt + "/filler", std::string(free_bytes - 8192, 'f'));
  ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
  ASSERT_LT(uint64_t{fs.f_bavail} * fs.f_frsize, input.size()) << "the disk is not full enough";

  int32_t result = 0;
  const std::string out = capture_stdout([&] { result = convert_file(in.c_str()); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(ends_with(out, "can't save:" + in + "\n")) << out;
  EXPECT_EQ(list_tree(mnt), (std::vector<std::string>{"filler", "pic.png"}));
  EXPECT_EQ(read_file(in), input);
}

}  // namespace
