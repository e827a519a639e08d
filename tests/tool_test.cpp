// The tool as a user meets it: the built tarvel run as a process in a fresh
// folder (exact console bytes, exit status, files left behind, pixels read
// back with libpng). convert_file in-process with every write, flush, close,
// rename and allocation failing in turn is fault_test.cpp's table.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console.h"
#include "support/files.h"
#include "support/png_checks.h"
#include "support/png_reference.h"
#include "support/process.h"

namespace {

// A small picture on black with the alpha rule's telling cases: black, pure
// and bright colours, a dim grey, one channel a little brighter than others.
const std::vector<uint8_t> kRgb = {
    0, 0, 0,      255, 0, 0,    10, 200, 30,  40, 40, 40,
    0, 0, 255,    1, 2, 3,      200, 100, 250, 7, 7, 0,
};
// The same colours with stored alpha that conversion must discard.
const std::vector<uint8_t> kRgba = {
    0, 0, 0, 255,      255, 0, 0, 0,     10, 200, 30, 17,  40, 40, 40, 255,
    0, 0, 255, 128,    1, 2, 3, 0,       200, 100, 250, 9, 7, 7, 0, 77,
};
const std::string& rgb_png() {
  static const std::string bytes = ref_png_encode(4, 2, 2, kRgb);
  return bytes;
}
const std::string& rgba_png() {
  static const std::string bytes = ref_png_encode(4, 2, 6, kRgba);
  return bytes;
}

// The expected output of a conversion, from the input's own colours.
std::vector<uint8_t> with_brightness_alpha(const std::vector<uint8_t>& rgb, size_t channels) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < rgb.size(); i += channels) {
    const uint8_t r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
    out.insert(out.end(), {r, g, b, std::max({r, g, b})});
  }
  return out;
}

// The output file is an 8-bit RGBA PNG, not interlaced, with the input's
// colours and alpha = max(R, G, B).
void expect_converted(const std::string& path, const std::vector<uint8_t>& want) {
  SCOPED_TRACE(path);
  const RefPng png = expect_rgba_png(path);
  EXPECT_EQ(png.width, 4u);
  EXPECT_EQ(png.height, 2u);
  EXPECT_EQ(png.rgba, want);
}


uint32_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

TEST(Tool, ConvertsPngInPlaceWithBrightnessAsAlpha) {
  struct Case {
    const char* name;
    const std::string* bytes;
    const std::vector<uint8_t>* samples;
    size_t channels;
  };
  for (const Case& c : {Case{"rgb.png", &rgb_png(), &kRgb, 3}, Case{"rgba.png", &rgba_png(), &kRgba, 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / c.name, *c.bytes);
    const ProcessResult r = run_tarvel(dir, {c.name});
    EXPECT_EQ(r.out, saved(c.name, c.name));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{c.name});
    expect_converted(dir / c.name, with_brightness_alpha(*c.samples, c.channels));
  }
}

TEST(Tool, FilesThatDoNotLoadAreReportedAndLeaveNothing) {
  enum Kind { MISSING, FOLDER, FILE };
  struct Case {
    const char* name;
    Kind kind;
    std::string content;
    std::string lines;  // the image module's lines before "can't open"
  };
  const Case cases[] = {
      {"missing.png", MISSING, "", ""},
      {"folder.png", FOLDER, "", ""},
      {"notes.png", FILE, "just text", ""},
      {"empty.png", FILE, "", ""},
      {"grey.png", FILE, ref_png_encode(2, 1, 0, {9, 200}), "bogus color type 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.kind == FOLDER) {
      ASSERT_EQ(mkdir((dir / c.name).c_str(), 0755), 0);
    }
    if (c.kind == FILE) write_file(dir / c.name, c.content);
    const std::vector<std::string> before = list_tree(dir.path);
    const ProcessResult r = run_tarvel(dir, {c.name});
    EXPECT_EQ(r.out, cant_open(c.name, c.lines));
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(list_tree(dir.path), before);
  }
}

TEST(Tool, ExitStatusIsFailureWhenAnyFileFailed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {"only the last fails", {"a.png", "b.png", "missing.png"}, 255},
      {"only the first fails", {"missing.png", "a.png", "b.png"}, 255},
      {"one in the middle fails", {"a.png", "missing.png", "b.png"}, 255},
      {"every file saved", {"a.png", "b.png"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a.png", rgb_png());
    write_file(dir / "b.png", rgba_png());
    const ProcessResult r = run_tarvel(dir, c.args);
    std::string want;
    for (const std::string& a : c.args) want += a == "missing.png" ? cant_open(a) : saved(a, a);
    if (c.exit_code != 0) want += failures(1, 3, "can't open:missing.png\n");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"a.png", "b.png"}));
    expect_converted(dir / "a.png", with_brightness_alpha(kRgb, 3));
    expect_converted(dir / "b.png", with_brightness_alpha(kRgba, 4));
  }
}

TEST(Tool, WithoutArgumentsShowsUsageAndWaitsForAKey) {
  TempDir dir;
  const ProcessResult r = run_tarvel(dir, {});
  EXPECT_EQ(r.out, kUsage + "Press any key to continue . . .\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(list_tree(dir.path).empty());
}

TEST(Tool, OutputIsTheInputLessItsLastExtensionPlusPng) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"a.b.jpg", "a.b.png"},                 // only the last extension goes
      {"a.", "a..png"},                       // a trailing dot is not one
      {"a", "a.png"},                         // no extension at all
      {"pic.PNG", "pic.png"},                 // another file where case counts
      {"my.pics/photo", "my.pics/photo.png"}, // a dot in a folder name is not one
      {"./photo", "./photo.png"},
      {"x/.y", "x/.png"},                     // a dot starting the name still counts
      {".y", ".png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    const size_t slash = c.input.rfind('/');
    std::vector<std::string> want_tree{c.input, c.output};
    if (slash != std::string::npos && c.input.compare(0, slash, ".") != 0) {
      ASSERT_EQ(mkdir((dir / c.input.substr(0, slash)).c_str(), 0755), 0);
      want_tree.push_back(c.input.substr(0, slash));
    }
    for (std::string& p : want_tree) {
      if (p.compare(0, 2, "./") == 0) p = p.substr(2);
    }
    std::sort(want_tree.begin(), want_tree.end());
    write_file(dir / c.input, rgb_png());
    const ProcessResult r = run_tarvel(dir, {c.input});
    EXPECT_EQ(r.out, saved(c.input, c.output));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(list_tree(dir.path), want_tree);
    EXPECT_EQ(read_file(dir / c.input), rgb_png()) << "input changed";
    expect_converted(dir / c.output, with_brightness_alpha(kRgb, 3));
  }
}

TEST(Tool, PathsThatDoNotFitAreRefusedWithoutWriting) {
  // Paths relative to the folder: 200 bytes of folder name, a separator, and a
  // file name that brings the path or its stem to the edge of 259 / 255 bytes.
  const std::string folder(200, 'd');
  struct Case {
    const char* name;
    std::string path;
    bool fits;
  };
  const Case cases[] = {
      {"259 bytes, stem of 255", folder + "/" + std::string(54, 'g') + ".jpg", true},
      {"258 bytes, stem of 256", folder + "/" + std::string(55, 'f') + ".x", false},
      {"258 bytes, no extension", folder + "/" + std::string(57, 'e'), false},
      {"260 bytes", folder + "/" + std::string(55, 'h') + ".png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    write_file(dir / c.path, rgb_png());
    const std::vector<std::string> before = list_tree(dir.path);
    const ProcessResult r = run_tarvel(dir, {c.path});
    if (c.fits) {
      const std::string out = c.path.substr(0, c.path.size() - 4) + ".png";
      ASSERT_EQ(out.size(), 259u);
      EXPECT_EQ(r.out, saved(c.path, out));
      EXPECT_EQ(r.exit_code, 0);
      expect_converted(dir / out, with_brightness_alpha(kRgb, 3));
    } else {
      EXPECT_EQ(r.out, head(c.path) + "path too long:" + c.path + "\n");
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(list_tree(dir.path), before);
    }
  }
}

// --- Saving never loses a file -----------------------------------------------------

TEST(ToolSave, AFolderAtTheOutputPathIsReportedAndKept) {
  TempDir dir;
  write_file(dir / "pic.jpg", rgb_png());
  ASSERT_EQ(mkdir((dir / "pic.png").c_str(), 0755), 0);
  write_file(dir / "pic.png/keep", "kept");
  const ProcessResult r = run_tarvel(dir, {"pic.jpg"});
  EXPECT_EQ(r.out, head("pic.jpg") + "can't save:pic.png\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"pic.jpg", "pic.png", "pic.png/keep"}));
  EXPECT_EQ(read_file(dir / "pic.jpg"), rgb_png());
  EXPECT_EQ(read_file(dir / "pic.png/keep"), "kept");
}

TEST(ToolSave, AReadOnlyFolderIsReportedAndLeftAsItWas) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which may write into a read-only folder";
  }
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
  write_file(dir / "ro/pic.png", rgba_png());
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
  const ProcessResult r = run_tarvel(dir, {"ro/pic.png"});
  EXPECT_EQ(r.out, head("ro/pic.png") + "can't save:ro/pic.png\n");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"ro", "ro/pic.png"}));
  EXPECT_EQ(read_file(dir / "ro/pic.png"), rgba_png());
}

TEST(ToolSave, AReplacedFileKeepsItsPermissionBits) {
  const mode_t mask = umask(0);
  umask(mask);
  struct Case {
    const char* name;
    const char* input;
    const char* output;
    uint32_t old_mode;  // of what stood at the output path; 0: nothing did
    uint32_t want_mode;
  };
  const Case cases[] = {
      {"older output", "pic.jpg", "pic.png", 0640, 0640},
      {"in place", "pic.png", "pic.png", 0751, 0751},
      // A read-only output in a folder one may write to is replaced, and the
      // new one is read-only too.
      {"read-only output", "pic.jpg", "pic.png", 0444, 0444},
      {"new output", "pic.jpg", "pic.png", 0, 0666 & ~mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.old_mode != 0) {
      write_file(dir / c.output, "old output");
      ASSERT_EQ(chmod((dir / c.output).c_str(), c.old_mode), 0);
    }
    write_file(dir / c.input, rgb_png());
    const ProcessResult r = run_tarvel(dir, {c.input});
    EXPECT_EQ(r.out, saved(c.input, c.output));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(mode_of(dir / c.output), c.want_mode);
    expect_converted(dir / c.output, with_brightness_alpha(kRgb, 3));
  }
}

}  // namespace
