// The end of a run and the run's inputs, as a user meets them: the built
// tarvel run as a process (exact console bytes, exit status, every file left
// behind). A run of several files with a failure ends with the count of
// failed files and every line each one's failure printed again, in order
// (a record refused its room repeats the refusal line alone); an output that
// would land on another input of the run, however that input is spelt, is
// refused before anything is written, and the other input converts as
// usual. One-file and all-saved runs are tool_test.cpp's, byte for byte.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bmp_builder.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/files.h"
#include "support/png_checks.h"
#include "support/png_reference.h"
#include "support/process.h"
#include "sys/fault.h"
#include "tool/run.h"

namespace {

// The PNG picture of the run, and what its conversion holds.
const std::vector<uint8_t> kRgb = {0, 0, 0, 255, 0, 0, 10, 200, 30, 40, 40, 40};
const std::vector<uint8_t> kConverted = {0, 0, 0, 0, 255, 0, 0, 255, 10, 200, 30, 200, 40, 40, 40, 40};

std::string png_bytes() { return ref_png_encode(2, 2, 2, kRgb); }
std::string jpeg_bytes() {
  return read_file(std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg/colour-2x2.jpg");
}
std::string bmp_bytes() { return read_file(std::string(TARVEL_CORPUS_DIR) + "/bmpsuite/g/rgb24.bmp"); }
std::string progressive_jpeg_bytes() {
  return read_file(std::string(TARVEL_CORPUS_DIR) + "/jpeg/jpeg-decoder/mozilla/jpg-progressive.jpg");
}

// While it lives, the runs of this process convert one file at a time
// (TARVEL_FILES_AT_ONCE=1), as a test needs whose other program acts at a
// given save of the run (the fault seam's temporary-file hook counts saves,
// which come in the files' order only then); the setting before is put back.
class OneFileAtATime {
 public:
  OneFileAtATime() {
    const char* v = std::getenv("TARVEL_FILES_AT_ONCE");
    had_ = v != nullptr;
    if (had_) before_ = v;
    setenv("TARVEL_FILES_AT_ONCE", "1", 1);
  }
  ~OneFileAtATime() {
    if (had_) {
      setenv("TARVEL_FILES_AT_ONCE", before_.c_str(), 1);
    } else {
      unsetenv("TARVEL_FILES_AT_ONCE");
    }
  }
  OneFileAtATime(const OneFileAtATime&) = delete;
  OneFileAtATime& operator=(const OneFileAtATime&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

// The lines that refuse an output `out` that would replace the run's input
// `other`, and the whole report of `in` that they end.
std::string replace_refused(const std::string& other, const std::string& out) {
  return "would replace input:" + other + "\n" + "can't save:" + out + "\n";
}
std::string replaces(const std::string& in, const std::string& other, const std::string& out) {
  return head(in) + replace_refused(other, out);
}
// The lines that refuse an output `out` that holds what the run's input
// `other` saved, and the whole report of `in` that they end.
std::string output_refused(const std::string& other, const std::string& out) {
  return "would replace the output of:" + other + "\n" + "can't save:" + out + "\n";
}
std::string replaces_output(const std::string& in, const std::string& other,
                            const std::string& out) {
  return head(in) + output_refused(other, out);
}

void expect_converted_png(const std::string& path) {
  SCOPED_TRACE(path);
  const RefPng png = expect_rgba_png(path);
  EXPECT_EQ(png.rgba, kConverted);
}

// The wait for a key at the end of a run is for a window that closes when
// the run ends: one of the tool's own (files dropped onto its icon), showing
// the run's lines, after a failure. Take away any one of the three and the
// run ends at once: a window of cmd or of a script stays anyway, lines
// redirected to a file are read nowhere on the screen, and a run in which
// every file saved has nothing to show. (The Wine suite runs the tool in
// such windows; a redirected run has no window of its own there at all.)
TEST(RunWait, OnlyAWindowOfItsOwnShowingAFailureWaits) {
  const struct {
    const char* situation;
    bool own_window;
    bool lines_shown;
    int32_t failed;
    bool waits;
  } cases[] = {
      {"dropped onto the icon, one file failed", true, true, 1, true},
      {"dropped onto the icon, three files failed", true, true, 3, true},
      {"dropped onto the icon, every file saved", true, true, 0, false},
      {"in cmd or a script, a file failed", false, true, 1, false},
      {"in cmd or a script, every file saved", false, true, 0, false},
      {"its own window, the lines redirected, a file failed", true, false, 1, false},
      {"redirected from cmd, a file failed", false, false, 1, false},
      {"redirected from cmd, every file saved", false, false, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_waits_at_end(c.own_window, c.lines_shown, c.failed), c.waits) << c.situation;
  }
}

TEST(RunEnd, SeveralFilesWithFailuresEndWithEveryLineOfTheirFailuresAgain) {
  TempDir dir;
  write_file(dir / "a.png", png_bytes());
  write_file(dir / "b.png", png_bytes());
  write_file(dir / "notes.jpg", "just text");
  write_file(dir / "grey.png", ref_png_encode(2, 1, 0, {9, 200}));
  write_file(dir / "web.jpg", progressive_jpeg_bytes());
  write_file(dir / "cut.png", png_bytes().substr(0, 60));
  write_file(dir / "shot.bmp", read_file(std::string(TARVEL_CORPUS_DIR) + "/bmpsuite/g/rgb24.bmp"));
  ASSERT_EQ(mkdir((dir / "shot.png").c_str(), 0755), 0);
  write_file(dir / "pair.jpg", jpeg_bytes());
  write_file(dir / "pair.png", png_bytes());
  const std::string long_stem = std::string(256, 's') + ".j";  // 258 bytes, stem 256
  const ProcessResult r =
      run_tarvel(dir, {"a.png", "notes.jpg", "grey.png", "web.jpg", "cut.png", "shot.bmp", long_stem,
                       "pair.jpg", "pair.png", "b.png", "missing.jpg"});
  // What each failed file printed past its processing line, reasons first;
  // the summary repeats every one of them in order, saved files not at all.
  const std::string why[] = {
      "can't open:notes.jpg\n",
      "bogus color type 0\ncan't open:grey.png\n",
      "Error decoding jpeg\ncan't open:web.jpg\n",
      "Unknown file error.\npng_get_data error:Unknown file error.\ncan't open:cut.png\n",
      "can't save:shot.png\n",
      "path too long:" + long_stem + "\n",
      "would replace input:pair.png\ncan't save:pair.png\n",
      "can't open:missing.jpg\n",
  };
  const std::string reports =
      saved("a.png", "a.png") + head("notes.jpg") + why[0] + head("grey.png") + why[1] + head("web.jpg") +
      why[2] + head("cut.png") + why[3] + head("shot.bmp") + why[4] + head(long_stem) + why[5] +
      head("pair.jpg") + why[6] + saved("pair.png", "pair.png") + saved("b.png", "b.png") +
      head("missing.jpg") + why[7];
  EXPECT_EQ(r.out, reports + failures(8, 11, why[0] + why[1] + why[2] + why[3] + why[4] + why[5] +
                                                  why[6] + why[7]));
  EXPECT_EQ(r.exit_code, 255);
  expect_converted_png(dir / "a.png");
  expect_converted_png(dir / "b.png");
  expect_converted_png(dir / "pair.png");
}

TEST(RunEnd, ALostRecordRepeatsItsRefusalLineAloneAndChangesNothingElse) {
  // Room for a file's record is refused at each growth in turn (the fault
  // seam): every line up to the count line is what the run prints without
  // the seam, the file whose record was lost is repeated by its refusal
  // line alone, and every other failed file by all its lines.
  TempDir dir;
  write_file(dir / "web.jpg", progressive_jpeg_bytes());
  write_file(dir / "a.png", png_bytes());
  write_file(dir / "cut.png", png_bytes().substr(0, 60));
  std::string web = dir / "web.jpg", a = dir / "a.png", cut = dir / "cut.png";
  char* paths[] = {&web[0], &a[0], &cut[0]};
  const std::string full[] = {
      "Error decoding jpeg\ncan't open:" + web + "\n",
      "Unknown file error.\npng_get_data error:Unknown file error.\ncan't open:" + cut + "\n"};
  const std::string alone[] = {"can't open:" + web + "\n", "can't open:" + cut + "\n"};
  // One file at a time, so that the growths come in the files' order, which
  // the count of refusals walks (records of files side by side are
  // RunSideBySideFaults').
  setenv("TARVEL_FILES_AT_ONCE", "1", 1);
  const auto run = [&](int32_t refused) {
    fault_arm(FAULT_RECORD, refused);
    int32_t failed = -1;
    const std::string out = capture_stdout([&] { failed = run_files(3, paths); });
    const int32_t calls = fault_calls(FAULT_RECORD);
    fault_disarm_all();
    EXPECT_EQ(failed, 2);
    return std::make_pair(out, calls);
  };
  const auto [plain, calls] = run(0);
  const std::string reports = head(web) + full[0] + saved(a, a) + head(cut) + full[1];
  ASSERT_EQ(plain, reports + failures(2, 3, full[0] + full[1]));
  ASSERT_GE(calls, 3) << "each of the three files' records takes room";
  int32_t lost_first = 0, lost_last = 0;
  for (int32_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("room refused at growth " + std::to_string(n));
    const std::string out = run(n).first;
    ASSERT_EQ(out.substr(0, reports.size()), reports);
    const std::string end = out.substr(reports.size());
    if (end == failures(2, 3, alone[0] + full[1])) {
      ++lost_first;
    } else if (end == failures(2, 3, full[0] + alone[1])) {
      ++lost_last;
    } else {
      // The refused room was the saved file's, whose record is not shown.
      EXPECT_EQ(end, failures(2, 3, full[0] + full[1]));
    }
  }
  EXPECT_GE(lost_first, 1);
  EXPECT_GE(lost_last, 1);
  unsetenv("TARVEL_FILES_AT_ONCE");
}

TEST(RunEnd, AFailureAloneOrEveryFileSavedEndsAsBefore) {
  // The counterparts of the summary's rule: a single failed file, and a run
  // of several in which every file saved, end with their last report.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exit_code;
  };
  const Case cases[] = {
      {"one file, failed", {"missing.png"}, cant_open("missing.png"), 255},
      {"one file, refused by its save", {"shot.bmp"}, head("shot.bmp") + "can't save:shot.png\n", 255},
      {"several, every one saved", {"a.png", "b.png", "a.png"},
       saved("a.png", "a.png") + saved("b.png", "b.png") + saved("a.png", "a.png"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a.png", png_bytes());
    write_file(dir / "b.png", png_bytes());
    write_file(dir / "shot.bmp", read_file(std::string(TARVEL_CORPUS_DIR) + "/bmpsuite/g/rgb24.bmp"));
    ASSERT_EQ(mkdir((dir / "shot.png").c_str(), 0755), 0);
    const ProcessResult r = run_tarvel(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(RunInputs, AnOutputNeverReplacesAnotherInputHoweverItIsSpelt) {
  // shot.jpg's output is shot.png, which the run also names: in either
  // order, and whatever spelling or link leads to it, shot.jpg is refused
  // with the other input's name and nothing is written for it, while the
  // PNG is converted in place as usual. `kept` must still hold the PNG's
  // bytes as they were (a second name of the file that was converted in
  // place through another one); `converted` must hold its conversion.
  struct Case {
    const char* name;
    const char* link;  // "hard" or "soft": the second argument's name is made a link to shot.png
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> converted;
    std::vector<std::string> kept;
  };
  TempDir dir;
  const std::string abs_png = dir / "shot.png";
  const std::string abs_jpg = dir / "shot.jpg";
  const Case cases[] = {
      {"jpeg first", nullptr, {"shot.jpg", "shot.png"},
       replaces("shot.jpg", "shot.png", "shot.png") + saved("shot.png", "shot.png") +
           failures(1, 2, replace_refused("shot.png", "shot.png")),
       {"shot.png"}, {}},
      {"png first: the converted png is kept", nullptr, {"shot.png", "shot.jpg"},
       saved("shot.png", "shot.png") + replaces("shot.jpg", "shot.png", "shot.png") +
           failures(1, 2, replace_refused("shot.png", "shot.png")),
       {"shot.png"}, {}},
      {"the png spelt absolute", nullptr, {"shot.jpg", abs_png},
       replaces("shot.jpg", abs_png, "shot.png") + saved(abs_png, abs_png) +
           failures(1, 2, replace_refused(abs_png, "shot.png")),
       {"shot.png"}, {}},
      {"the jpeg spelt absolute", nullptr, {abs_jpg, "shot.png"},
       replaces(abs_jpg, "shot.png", abs_png) + saved("shot.png", "shot.png") +
           failures(1, 2, replace_refused("shot.png", abs_png)),
       {"shot.png"}, {}},
      {"the png through ..", nullptr, {"shot.jpg", "sub/../shot.png"},
       replaces("shot.jpg", "sub/../shot.png", "shot.png") + saved("sub/../shot.png", "sub/../shot.png") +
           failures(1, 2, replace_refused("sub/../shot.png", "shot.png")),
       {"shot.png"}, {}},
      {"the png through a symbolic link", "soft", {"shot.jpg", "link.png"},
       replaces("shot.jpg", "link.png", "shot.png") + saved("link.png", "link.png") +
           failures(1, 2, replace_refused("link.png", "shot.png")),
       {"link.png"}, {"shot.png"}},
      {"the png through a hard link", "hard", {"shot.jpg", "link.png"},
       replaces("shot.jpg", "link.png", "shot.png") + saved("link.png", "link.png") +
           failures(1, 2, replace_refused("link.png", "shot.png")),
       {"link.png"}, {"shot.png"}},
      {"two spellings of the png are one file, converted in place twice", nullptr,
       {"shot.png", "./shot.png"},
       saved("shot.png", "shot.png") + saved("./shot.png", "./shot.png"), {"shot.png"}, {}},
  };
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"shot.png", "link.png"}) unlink((dir / name).c_str());
    write_file(dir / "shot.jpg", jpeg_bytes());
    write_file(dir / "shot.png", png_bytes());
    if (c.link != nullptr && std::string(c.link) == "soft") {
      ASSERT_EQ(symlink("shot.png", (dir / "link.png").c_str()), 0);
    }
    if (c.link != nullptr && std::string(c.link) == "hard") {
      ASSERT_EQ(link((dir / "shot.png").c_str(), (dir / "link.png").c_str()), 0);
    }
    const ProcessResult r = run_tarvel(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.out.find("can't save") != std::string::npos ? 255 : 0);
    EXPECT_EQ(read_file(dir / "shot.jpg"), jpeg_bytes());
    for (const std::string& name : c.converted) expect_converted_png(dir / name);
    for (const std::string& name : c.kept) EXPECT_EQ(read_file(dir / name), png_bytes()) << name;
    std::vector<std::string> tree{"shot.jpg", "shot.png", "sub"};
    if (c.link != nullptr) tree.insert(tree.begin(), "link.png");
    EXPECT_EQ(list_tree(dir.path), tree) << "a file was added or lost";
  }
}

TEST(RunInputs, AFileTheRunMadeIsAnInputOnceItStands) {
  // a.png is named but not there at first; a.jpg makes it, so a.bmp, whose
  // output it is too, may not replace it, and a.png itself is then converted
  // in place. With no a.png named, the later output does not replace the
  // earlier one either: it is refused as what a.jpg saved.
  TempDir dir;
  write_file(dir / "a.jpg", jpeg_bytes());
  write_file(dir / "a.bmp", read_file(std::string(TARVEL_CORPUS_DIR) + "/bmpsuite/g/rgb24.bmp"));
  ProcessResult r = run_tarvel(dir, {"a.jpg", "a.bmp", "a.png"});
  EXPECT_EQ(r.out, saved("a.jpg", "a.png") + replaces("a.bmp", "a.png", "a.png") +
                       saved("a.png", "a.png") + failures(1, 3, replace_refused("a.png", "a.png")));
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(expect_rgba_png(dir / "a.png").width, 33u) << "a.png is no longer a.jpg's picture";

  unlink((dir / "a.png").c_str());
  r = run_tarvel(dir, {"a.jpg", "a.bmp"});
  EXPECT_EQ(r.out, saved("a.jpg", "a.png") + replaces_output("a.bmp", "a.jpg", "a.png") +
                       failures(1, 2, output_refused("a.jpg", "a.png")));
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(expect_rgba_png(dir / "a.png").width, 33u) << "a.png is no longer a.jpg's picture";
}

// The hook at each temporary file: at the second, other.png is renamed over
// shot.png.
std::string g_dir;
int g_temps = 0;
void rename_other_over_output(const char*) {
  if (++g_temps == 2) {
    ASSERT_EQ(rename((g_dir + "/other.png").c_str(), (g_dir + "/shot.png").c_str()), 0);
  }
}

TEST(RunInputs, WhatAnEarlierFileSavedIsNotReplacedByAnother) {
  // Two or three inputs of one run with one output: the first saves it, and
  // each later one is refused with a line naming the input whose picture
  // stands there, whatever the order and however the output is reached,
  // and nothing is written for it. A file named twice (by any spelling)
  // converts again each time, and an output that another program
  // put there after the save is no earlier file's picture.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    uint32_t width;  // of the picture at shot.png: 33 the JPEG's, 127 the bitmap's
  };
  const std::string jpg_bmp = saved("shot.jpg", "shot.png") +
                              replaces_output("shot.bmp", "shot.jpg", "shot.png") +
                              failures(1, 2, output_refused("shot.jpg", "shot.png"));
  const Case cases[] = {
      {"jpeg, then bitmap", {"shot.jpg", "shot.bmp"}, jpg_bmp, 33},
      {"bitmap, then jpeg", {"shot.bmp", "shot.jpg"},
       saved("shot.bmp", "shot.png") + replaces_output("shot.jpg", "shot.bmp", "shot.png") +
           failures(1, 2, output_refused("shot.bmp", "shot.png")),
       127},
      {"three inputs, one output", {"shot.jpg", "shot.jpeg", "shot.bmp"},
       saved("shot.jpg", "shot.png") + replaces_output("shot.jpeg", "shot.jpg", "shot.png") +
           replaces_output("shot.bmp", "shot.jpg", "shot.png") +
           failures(2, 3, output_refused("shot.jpg", "shot.png") + output_refused("shot.jpg", "shot.png")),
       33},
      {"the output reached through ..", {"shot.jpg", "sub/../shot.bmp"},
       saved("shot.jpg", "shot.png") + replaces_output("sub/../shot.bmp", "shot.jpg", "sub/../shot.png") +
           failures(1, 2, output_refused("shot.jpg", "sub/../shot.png")),
       33},
      {"the output reached through a linked folder", {"shot.bmp", "here/shot.jpg"},
       saved("shot.bmp", "shot.png") + replaces_output("here/shot.jpg", "shot.bmp", "here/shot.png") +
           failures(1, 2, output_refused("shot.bmp", "here/shot.png")),
       127},
      {"a file named twice converts twice", {"shot.bmp", "./shot.bmp"},
       saved("shot.bmp", "shot.png") + saved("./shot.bmp", "./shot.png"), 127},
      {"named twice around another", {"shot.jpg", "shot.bmp", "shot.jpg"},
       saved("shot.jpg", "shot.png") + replaces_output("shot.bmp", "shot.jpg", "shot.png") +
           saved("shot.jpg", "shot.png") + failures(1, 3, output_refused("shot.jpg", "shot.png")),
       33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "shot.jpg", jpeg_bytes());
    write_file(dir / "shot.jpeg", jpeg_bytes());
    write_file(dir / "shot.bmp", bmp_bytes());
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
    const ProcessResult r = run_tarvel(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.out.find("can't save") != std::string::npos ? 255 : 0);
    EXPECT_EQ(expect_rgba_png(dir / "shot.png").width, c.width);
    EXPECT_EQ(list_tree(dir.path),
              (std::vector<std::string>{"here", "shot.bmp", "shot.jpeg", "shot.jpg", "shot.png", "sub"}));
  }
  {
    SCOPED_TRACE("a file put at the output after the save");
    // While x.png, between the two, is saved, another program renames a
    // picture of its own over shot.png: that file is no earlier file's
    // picture and no input, so shot.bmp's save replaces it as it would
    // replace any such file.
    TempDir dir;
    write_file(dir / "shot.jpg", jpeg_bytes());
    write_file(dir / "shot.bmp", bmp_bytes());
    write_file(dir / "other.png", png_bytes());
    write_file(dir / "x.png", png_bytes());
    g_dir = dir.path;
    g_temps = 0;
    // The rename comes at the second save, which must be x.png's.
    const OneFileAtATime in_order;
    fault_set_temp_hook(rename_other_over_output);
    std::string a = dir / "shot.jpg", x = dir / "x.png", b = dir / "shot.bmp";
    char* paths[] = {&a[0], &x[0], &b[0]};
    int32_t failed = -1;
    const std::string out = capture_stdout([&] { failed = run_files(3, paths); });
    fault_disarm_all();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(out, saved(a, dir / "shot.png") + saved(x, x) + saved(b, dir / "shot.png"));
    EXPECT_EQ(g_temps, 3);
    EXPECT_EQ(expect_rgba_png(dir / "shot.png").width, 127u);
  }
}

// --- What stands now --------------------------------------------------------------------

// The RGBA the tool makes of an RGB PNG: alpha = max(R, G, B).
std::vector<uint8_t> converted_rgba(const std::string& png) {
  RefPng ref;
  std::string error;
  EXPECT_TRUE(ref_png_decode(png, &ref, &error)) << error;
  for (size_t i = 0; i + 3 < ref.rgba.size(); i += 4) {
    const uint8_t a = ref.rgba[i] > ref.rgba[i + 1] ? ref.rgba[i] : ref.rgba[i + 1];
    ref.rgba[i + 3] = a > ref.rgba[i + 2] ? a : ref.rgba[i + 2];
  }
  return ref.rgba;
}

// A 24-bit bitmap of noise, w x h (w a multiple of 4: rows need no padding).
std::string noise_bmp(int32_t w, int32_t h, uint32_t seed) {
  const std::vector<uint8_t> rgb = noise_rgb(uint32_t(w), uint32_t(h), seed);
  const Bytes file = make_bmp(BmpLayout{w, h, 24, 0, {}, Bytes(rgb.begin(), rgb.end())});
  return std::string(file.begin(), file.end());
}

TEST(RunGuard, AFileSavedAtAnInputsNameDuringTheRunIsNeverLost) {
  // tarvel big.bmp big.png, while another program saves its own big.png
  // (a new file renamed into place) at a random moment: absent at the start
  // in even rounds, an older picture in odd ones. Whenever it lands, its
  // picture is never replaced by big.bmp's: big.png ends as that program's
  // file or as its conversion in place (big.png is an input of the run).
  TempDir dir;
  const std::string bmp = dir / "big.bmp", png = dir / "big.png";
  write_file(bmp, noise_bmp(400, 400, 21));
  const std::string old_png = noise_png(40, 30, 22);
  const std::string their_png = noise_png(50, 20, 23);
  const std::vector<uint8_t> their_converted = converted_rgba(their_png);
  std::string args[] = {bmp, png};
  char* paths[] = {&args[0][0], &args[1][0]};

  // How long the bitmap's conversion takes here, so the moments spread over it.
  int32_t failed = 0;
  auto start = std::chrono::steady_clock::now();
  (void)capture_stdout([&] { failed = run_files(1, paths); });
  ASSERT_EQ(failed, 0);
  const long took = long(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
  std::mt19937 random(2812);
  std::uniform_int_distribution<long> moment(0, took + took / 4);
  int refused = 0, replaced_ours = 0, kept = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::remove(png.c_str());
    if (round % 2 == 1) write_file(png, old_png);
    write_file(dir / "theirs.tmp", their_png);
    const long wait = moment(random);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
      std::rename((dir / "theirs.tmp").c_str(), png.c_str());
    });
    const std::string out = capture_stdout([&] { failed = run_files(2, paths); });
    other.join();
    const std::string final_bytes = read_file(png);
    if (final_bytes == their_png) {
      ++kept;
    } else {
      RefPng got;
      std::string error;
      ASSERT_TRUE(ref_png_decode(final_bytes, &got, &error)) << error;
      ASSERT_EQ(got.rgba, their_converted)
          << (got.width == 400 ? "big.bmp's conversion replaced their big.png" : "neither") << "\n"
          << out;
    }
    if (out.find("would replace input:" + png) != std::string::npos) ++refused;
    if (out.find(head(bmp) + kSaved) != std::string::npos) ++replaced_ours;
    ASSERT_EQ(list_tree(dir.path), (std::vector<std::string>{"big.bmp", "big.png"}));
  }
  // Their save did land during the bitmap's conversion, before its save
  // was decided, in some rounds, and after it in others.
  EXPECT_GT(refused, 0);
  EXPECT_GT(replaced_ours, 0);
  std::printf("%d rounds: %d refused big.bmp, %d saved big.bmp before their save, %d kept their file "
              "as it was\n",
              kRounds, refused, replaced_ours, kept);
}

// The moment the race above can only hit by chance, made certain: another
// program's file lands at the output after the save's last look and before
// its rename. big.bmp's save finds nothing at big.png (or an earlier output
// of its own, not an input) when it looks; their big.png (an input of the
// run) is renamed into place just then. It is never replaced by big.bmp's
// picture: big.bmp is refused, and big.png converts in place.
std::string g_theirs;
void land_theirs(const char* output) {
  if (!g_theirs.empty()) {
    ASSERT_EQ(std::rename(g_theirs.c_str(), output), 0);
  }
  g_theirs.clear();
}

TEST(RunGuard, AFileLandingBetweenTheLastLookAndTheRenameIsNotReplaced) {
  const std::string their_png = noise_png(50, 20, 23);
  TempDir dir;
  const std::string bmp = dir / "big.bmp", png = dir / "big.png";
  write_file(bmp, noise_bmp(64, 48, 21));
  write_file(dir / "theirs.tmp", their_png);
  g_theirs = dir / "theirs.tmp";
  fault_set_place_hook(land_theirs);
  std::string args[] = {bmp, png};
  char* paths[] = {&args[0][0], &args[1][0]};
  int32_t failed = -1;
  const std::string out = capture_stdout([&] { failed = run_files(2, paths); });
  fault_disarm_all();
  EXPECT_TRUE(g_theirs.empty()) << "the hook was never called";
  EXPECT_EQ(failed, 1) << out;
  EXPECT_NE(out.find("would replace input:" + png), std::string::npos) << out;
  RefPng got;
  std::string error;
  ASSERT_TRUE(ref_png_decode(read_file(png), &got, &error)) << error;
  EXPECT_EQ(got.rgba, converted_rgba(their_png))
      << (got.width == 64 ? "big.bmp's picture replaced theirs" : "neither") << "\n" << out;
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"big.bmp", "big.png"}));
}

// The hook at the first temporary file: gone.png's file goes to x.png, as
// when the system gives a new file the number of one deleted.
std::string g_gone, g_taken;
void move_gone(const char*) {
  if (!g_gone.empty()) {
    ASSERT_EQ(rename(g_gone.c_str(), g_taken.c_str()), 0);
  }
  g_gone.clear();
}

TEST(RunGuard, AFileThatIsGoneRefusesNothing) {
  // gone.png is stamped when the run starts; while a.png is saved its file
  // leaves the name and x.png stands on that file (renamed there, or made
  // anew where the system hands out the deleted file's number). x.jpg's
  // save at x.png is no save over gone.png, which is gone: it is made.
  struct Case {
    const char* name;
    bool by_rename;
  };
  for (const Case& c : {Case{"the file moved", true}, Case{"deleted, and x.png made anew", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a.png", png_bytes());
    write_file(dir / "x.jpg", jpeg_bytes());
    write_file(dir / "gone.png", png_bytes());
    g_gone = dir / "gone.png";
    g_taken = dir / "x.png";
    if (!c.by_rename) {
      ASSERT_EQ(std::remove(g_gone.c_str()), 0);
      write_file(g_taken, "made by someone");
      g_gone.clear();
    }
    // The move comes at the first save, which must be a.png's, before x.jpg's.
    const OneFileAtATime in_order;
    fault_set_temp_hook(move_gone);
    std::string a = dir / "a.png", x = dir / "x.jpg", gone = dir / "gone.png";
    char* paths[] = {&a[0], &x[0], &gone[0]};
    int32_t failed = -1;
    const std::string out = capture_stdout([&] { failed = run_files(3, paths); });
    fault_disarm_all();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(out, saved(a, a) + saved(x, dir / "x.png") + cant_open(gone) +
                       failures(1, 3, "can't open:" + gone + "\n"));
    EXPECT_EQ(expect_rgba_png(dir / "x.png").width, 33u);
  }
}

// --- Cost ------------------------------------------------------------------------------

// The processor time (user and system) that a run of the tool took.
double cpu_seconds_of(const TempDir& dir, const std::vector<std::string>& args) {
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const ProcessResult r = run_tarvel(dir, args);
  getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.exit_code, args.size() > 2000 ? 255 : 0);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
         seconds(before.ru_stime);
}

TEST(RunGuard, NamesNotFoundCostNoMoreThanTheirOwnLines) {
  // 2,000 small bitmaps converted to new files, alone and with 2,000 names
  // that are not there: each save looks at a few paths, not at every name
  // not found so far (2,000 x 2,000 looks took seconds). The best of three
  // of each, so that a busy machine does not decide.
  TempDir dir;
  const std::string small = noise_bmp(4, 2, 24);
  std::vector<std::string> present, both;
  for (int k = 0; k < 2000; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "b%04d.bmp", k);
    write_file(dir / name, small);
    present.push_back(name);
  }
  both = present;
  for (int k = 0; k < 2000; ++k) both.push_back("missing" + std::to_string(k) + ".bmp");
  double alone = 1e9, with_missing = 1e9;
  for (int round = 0; round < 3; ++round) {
    for (const std::vector<std::string>* args : {&present, &both}) {
      for (const std::string& name : present) std::remove((dir / (name.substr(0, 5) + ".png")).c_str());
      const double t = cpu_seconds_of(dir, *args);
      double& best = args == &present ? alone : with_missing;
      if (t < best) best = t;
    }
  }
  std::printf("2000 files: %.3f s; with 2000 names not found: %.3f s\n", alone, with_missing);
  EXPECT_LT(with_missing, 1.5 * alone + 0.05);
}

TEST(RunInputs, WithoutRoomForTheRunsTableNothingIsConverted) {
  // The table of the run's inputs is the run's first allocation; refused, it
  // says so, no output could be kept off another input, so every file is
  // reported as one that could not be loaded and nothing is written.
  TempDir dir;
  write_file(dir / "a.jpg", jpeg_bytes());
  write_file(dir / "b.png", png_bytes());
  std::string a = dir / "a.jpg", b = dir / "b.png";
  char* paths[] = {&a[0], &b[0]};
  int32_t failed = -1;
  fault_arm(FAULT_ALLOC, 1);
  const std::string out = capture_stdout([&] { failed = run_files(2, paths); });
  fault_disarm_all();
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(out, "out of memory\n" + cant_open(a) + cant_open(b) +
                     failures(2, 2, "can't open:" + a + "\ncan't open:" + b + "\n"));
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"a.jpg", "b.png"}));
  EXPECT_EQ(read_file(dir / "b.png"), png_bytes());
}

}  // namespace
