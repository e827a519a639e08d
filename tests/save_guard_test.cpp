// What a save does when the world moves under it: the file read is changed
// while it is converted (renamed over, rewritten, touched, removed: held at
// the moment the temporary file exists, through the fault seam's hook, and
// raced for real by a second thread a few hundred times), the replacing
// rename that only takes the version read, the owner, group and special bits
// a replaced file keeps or loses, links at the input and the output, a
// file-size limit, a folder that lets nothing be removed, inputs that are no
// plain files, and a log that keeps its lines when the run is cut short or
// cannot be written at all. POSIX only (links, owners, FIFOs, limits).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/process.h"
#include "sys/fault.h"
#include "sys/platform.h"
#include "tool/convert.h"

namespace {

// The RGBA the tool makes of an RGB PNG: alpha = max(R, G, B).
std::vector<uint8_t> converted(const std::string& png) {
  RefPng ref;
  std::string error;
  EXPECT_TRUE(ref_png_decode(png, &ref, &error)) << error;
  std::vector<uint8_t> out = ref.rgba;
  for (size_t i = 0; i + 3 < out.size(); i += 4) {
    uint8_t a = out[i] > out[i + 1] ? out[i] : out[i + 1];
    out[i + 3] = a > out[i + 2] ? a : out[i + 2];
  }
  return out;
}

// Closes fd (if open) and says whether its file had lost its last name by
// then: a writer that opened the old file before a rename wrote into the
// file the rename replaced.
bool closed_once_nameless(int fd) {
  if (fd < 0) return false;
  struct stat st;
  const bool nameless = fstat(fd, &st) == 0 && st.st_nlink == 0;
  close(fd);
  return nameless;
}

// The pixels of a PNG file, or nothing when it is no PNG.
std::vector<uint8_t> pixels_of(const std::string& bytes) {
  RefPng ref;
  std::string error;
  if (!ref_png_decode(bytes, &ref, &error)) return {};
  return ref.rgba;
}

class SaveGuard : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override { fault_disarm_all(); }
};

// --- The file read changes while it is converted ------------------------------------

// What the hook does to the input once the temporary file exists.
std::string g_input;
std::string g_newer;  // the bytes another program saves
void (*g_change)() = nullptr;
void on_temp(const char*) {
  if (g_change != nullptr) g_change();
}

void rename_over() {
  write_file(g_input + ".new", g_newer);
  ASSERT_EQ(std::rename((g_input + ".new").c_str(), g_input.c_str()), 0);
}
void rewrite_in_place() { write_file(g_input, g_newer); }
void touch_only() {
  // Same bytes, same size: only the time says it is another version.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, g_input.c_str(), times, 0), 0);
}
void remove_it() { ASSERT_EQ(std::remove(g_input.c_str()), 0); }

TEST_F(SaveGuard, AFileChangedDuringItsConversionIsNotOverwritten) {
  struct Case {
    const char* name;
    void (*change)();
    const char* input;  // converted in place when it is pic.png
    bool newer_stays;   // the input afterwards holds the newer bytes
  };
  const Case cases[] = {
      {"renamed over, in place", rename_over, "pic.png", true},
      {"rewritten, in place", rewrite_in_place, "pic.png", true},
      {"touched, in place", touch_only, "pic.png", false},
      {"removed, in place", remove_it, "pic.png", false},
      {"renamed over, new output", rename_over, "pic.bmp", true},
      {"rewritten, over an old output", rewrite_in_place, "pic.jpg", true},
  };
  const std::string old_png = noise_png(9, 7, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    g_input = dir / c.input;
    g_newer = noise_png(11, 5, 2);  // another size: a rewrite changes the size
    g_change = c.change;
    const bool in_place = std::string(c.input) == "pic.png";
    write_file(g_input, old_png);  // PNG bytes under any name convert
    const std::string older_output = "an older output";
    if (std::string(c.input) == "pic.jpg") write_file(dir / "pic.png", older_output);
    fault_set_temp_hook(on_temp);
    int32_t result = 0;
    const std::string out = capture_stdout([&] { result = convert_file(g_input.c_str()); });
    fault_disarm_all();
    g_change = nullptr;
    const std::string output = dir / "pic.png";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, head(g_input) + "changed while converted:" + g_input + "\n" + "can't save:" +
                       output + "\n");
    if (c.newer_stays) {
      EXPECT_EQ(read_file(g_input), g_newer);
    } else if (c.change == touch_only) {
      EXPECT_EQ(read_file(g_input), old_png);
    } else {
      EXPECT_FALSE(file_exists(g_input));
    }
    if (!in_place) {
      // Nothing was saved at the output either.
      if (std::string(c.input) == "pic.jpg") {
        EXPECT_EQ(read_file(output), older_output);
      } else {
        EXPECT_FALSE(file_exists(output));
      }
    }
    for (const std::string& name : list_tree(dir.path)) {
      EXPECT_EQ(name.find(".tarvel-"), std::string::npos) << "left behind: " << name;
    }
  }
}

// --- A coarse clock ----------------------------------------------------------------------

// A rewrite of the same size, its time put back to the version read's: as a
// clock of whole seconds (FAT, exFAT) sees a rewrite within its tick.
struct timespec g_read_time[2];
void rewrite_same_size_same_time() {
  std::string bytes = read_file(g_input);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  g_newer = bytes;
  write_file(g_input, bytes);
  ASSERT_EQ(utimensat(AT_FDCWD, g_input.c_str(), g_read_time, 0), 0);
}

// The cases of a coarse clock in `folder`: the input's time is made whole
// seconds (a coarse clock's), and the file is rewritten while converted
// without a change of size or time; the save must see the new bytes.
void expect_same_size_rewrites_kept(const std::string& folder) {
  struct Case {
    const char* input;
    bool rewrite;
  };
  for (const Case& c : {Case{"pic.png", true}, Case{"pic.bmp", true}, Case{"pic.png", false}}) {
    SCOPED_TRACE(std::string(c.input) + (c.rewrite ? ", rewritten" : ", left alone"));
    g_input = folder + "/" + c.input;
    const std::string output = folder + "/pic.png";
    const std::string old_png = noise_png(40, 30, 25);
    write_file(g_input, old_png);
    g_read_time[0] = {1600000000, 0};
    g_read_time[1] = {1600000000, 0};
    ASSERT_EQ(utimensat(AT_FDCWD, g_input.c_str(), g_read_time, 0), 0);
    g_change = c.rewrite ? rewrite_same_size_same_time : nullptr;
    fault_set_temp_hook(on_temp);
    int32_t result = 0;
    const std::string out = capture_stdout([&] { result = convert_file(g_input.c_str()); });
    fault_disarm_all();
    g_change = nullptr;
    if (c.rewrite) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(out, head(g_input) + "changed while converted:" + g_input + "\n" + "can't save:" +
                         output + "\n");
      EXPECT_EQ(read_file(g_input), g_newer);
      if (std::string(c.input) != "pic.png") {
        EXPECT_FALSE(file_exists(output));
      }
    } else {
      EXPECT_EQ(result, 0) << out;
      EXPECT_EQ(pixels_of(read_file(output)), converted(old_png));
    }
    for (const std::string& name : list_tree(folder)) {
      EXPECT_EQ(name.find(".tarvel-"), std::string::npos) << "left behind: " << name;
    }
    std::remove(g_input.c_str());
    std::remove(output.c_str());
  }
}

TEST_F(SaveGuard, ASameSizeRewriteWithinACoarseClocksTickIsNotOverwritten) {
  TempDir dir;
  expect_same_size_rewrites_kept(dir.path);
}

// The same on exFAT, where names cannot be swapped and times are whole
// seconds here (FUSE on a loop device, where the test may make one), and a
// second thread racing a same-size rewrite against the conversion in place.
TEST_F(SaveGuard, OnExfatFewSameSizeRewritesAreLost) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop device and a mount need root";
  for (const char* tool : {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/usr/sbin/losetup"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  }
  TempDir dir;
  const std::string image = dir / "exfat.img", mount = dir / "mnt";
  write_file(image, "");
  ASSERT_EQ(truncate(image.c_str(), 64 << 20), 0);
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  if (run_process({"/usr/sbin/mkfs.exfat", image}).exit_code != 0) GTEST_SKIP() << "mkfs.exfat failed";
  const ProcessResult loop = run_process({"/usr/sbin/losetup", "-f", "--show", image});
  if (loop.exit_code != 0) GTEST_SKIP() << "no loop device here";
  const std::string device = loop.out.substr(0, loop.out.find('\n'));
  if (run_process({"/usr/sbin/mount.exfat-fuse", device, mount}).exit_code != 0) {
    (void)run_process({"/usr/sbin/losetup", "-d", device});
    GTEST_SKIP() << "no FUSE mount here";
  }
  expect_same_size_rewrites_kept(mount);

  const std::string path = mount + "/pic.png";
  const std::string old_png = noise_png(160, 160, 26);
  std::string new_png = old_png;
  new_png[new_png.size() / 2] = static_cast<char>(new_png[new_png.size() / 2] ^ 0x55);
  const std::vector<uint8_t> old_converted = converted(old_png);
  write_file(path, old_png);
  auto start = std::chrono::steady_clock::now();
  int32_t result = 0;
  (void)capture_stdout([&] { result = convert_file(path.c_str()); });
  ASSERT_EQ(result, 0);
  const long took = long(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
  std::mt19937 random(150);
  std::uniform_int_distribution<long> moment(0, took);
  int refused = 0, lost = 0, into_replaced = 0;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(path, old_png);
    const long wait = moment(random);
    int rewritten = -1;
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
      rewritten = open(path.c_str(), O_WRONLY | O_TRUNC);
      if (rewritten >= 0) {
        const ssize_t n = write(rewritten, new_png.data(), new_png.size());
        (void)n;
      }
    });
    const std::string out = capture_stdout([&] { result = convert_file(path.c_str()); });
    other.join();
    const bool wrote_into_replaced = closed_once_nameless(rewritten);
    const std::string final_bytes = read_file(path);
    if (out.find("changed while converted:") != std::string::npos) ++refused;
    // Their bytes (no PNG any more: one byte changed) cannot be converted,
    // so the path ends holding them, or the conversion of the old picture.
    if (final_bytes != new_png) {
      ASSERT_EQ(pixels_of(final_bytes), old_converted) << "the path holds neither";
      if (wrote_into_replaced) {
        ++into_replaced;
      } else {
        ++lost;
      }
    }
  }
  (void)run_process({"/usr/bin/fusermount3", "-u", mount});
  (void)run_process({"/usr/bin/umount", mount});
  (void)run_process({"/usr/sbin/losetup", "-d", device});
  // Left: a rewrite that lands between the last look and the rename (a
  // few file system calls, slow through FUSE), or whose writer opened the
  // file before the rename and wrote after it. Without the look at the
  // bytes, most rewrites within the clock's tick were lost.
  EXPECT_GT(refused, 0);
  EXPECT_LE(lost + into_replaced, kRounds / 8);
  std::printf("exFAT, %d rounds: %d refused, %d overwritten (%d of them by a writer that had opened "
              "the replaced file)\n",
              kRounds, refused, lost + into_replaced, into_replaced);
}

// The replacing rename itself: the version expected is replaced, another one
// that took its name in the meantime is not (and the conversion stays at the
// temporary name for the caller to remove).
TEST_F(SaveGuard, TheRenameReplacesOnlyTheVersionExpected) {
  TempDir dir;
  const std::string target = dir / "pic.png";
  const std::string tmp = dir / "conversion.tmp";
  write_file(target, "the version read");
  PlatformFileStamp read_as{};
  ASSERT_TRUE(platform_stamp_path(target.c_str(), &read_as));

  write_file(dir / "newer", "saved by someone else");
  ASSERT_EQ(std::rename((dir / "newer").c_str(), target.c_str()), 0);
  write_file(tmp, "the conversion");
  EXPECT_EQ(platform_replace_file(tmp.c_str(), target.c_str(), &read_as, true),
            PLATFORM_REPLACE_CHANGED);
  EXPECT_EQ(read_file(target), "saved by someone else");
  EXPECT_EQ(read_file(tmp), "the conversion");

  ASSERT_TRUE(platform_stamp_path(target.c_str(), &read_as));
  EXPECT_EQ(platform_replace_file(tmp.c_str(), target.c_str(), &read_as, true), PLATFORM_REPLACED);
  EXPECT_EQ(read_file(target), "the conversion");
  EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{"pic.png"});

  // Without an expected version whatever stands there is replaced.
  write_file(tmp, "again");
  EXPECT_EQ(platform_replace_file(tmp.c_str(), target.c_str(), nullptr, false), PLATFORM_REPLACED);
  EXPECT_EQ(read_file(target), "again");
}

// A second thread saves a newer picture at the input's name at a random
// moment of the conversion, by a rename over it or by rewriting it. Whatever
// the moment, the newer picture is never lost: the path ends holding it, or
// the conversion of it (when the tool read it), never the conversion of the
// old one, and no temporary file is left; the one exception is a rewrite
// that had opened the old file before the rename and wrote after it.
TEST_F(SaveGuard, ARacingSaveIsNeverLost) {
  TempDir dir;
  const std::string path = dir / "pic.png";
  const std::string old_png = noise_png(160, 160, 3);
  const std::string new_png = noise_png(160, 160, 4);
  const std::vector<uint8_t> new_converted = converted(new_png);
  const std::vector<uint8_t> old_converted = converted(old_png);

  // How long one conversion takes here, so the moments spread over it.
  write_file(path, old_png);
  const auto start = std::chrono::steady_clock::now();
  int32_t result = 0;
  (void)capture_stdout([&] { result = convert_file(path.c_str()); });
  ASSERT_EQ(result, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();

  std::mt19937 random(12345);
  std::uniform_int_distribution<long> moment(0, took + took / 4);
  int refused = 0, kept_newer = 0, converted_newer = 0, into_replaced = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(path, old_png);
    // Saved long before, as a picture to convert is: a rewrite of the same
    // size within the same tick of the file system's clock as the version
    // read would look the same (the window the README states).
    const struct timespec saved_before[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), saved_before, 0), 0);
    const bool by_rename = round % 2 == 0;
    if (by_rename) write_file(dir / "pic.new", new_png);
    const long wait = moment(random);
    int rewritten = -1;  // the other program's file, held open to the end
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
      if (by_rename) {
        std::rename((dir / "pic.new").c_str(), path.c_str());
      } else {
        rewritten = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (rewritten >= 0) {
          const ssize_t n = write(rewritten, new_png.data(), new_png.size());
          (void)n;
        }
      }
    });
    std::string out = capture_stdout([&] { result = convert_file(path.c_str()); });
    other.join();
    // A program that opened the old file before the tool's rename and wrote
    // after it wrote into the replaced file, as with any save by rename: its
    // file has no name any more. That moment (between its open finding the
    // file and its truncation, microseconds here) is the one the README
    // states as left. (A rewrite that the tool read and converted has no
    // name any more either, but its conversion is at the path.)
    const bool wrote_into_replaced = closed_once_nameless(rewritten);
    const std::string final_bytes = read_file(path);
    const std::vector<uint8_t> final_pixels = pixels_of(final_bytes);
    if (wrote_into_replaced && final_pixels == old_converted) {
      ++into_replaced;
    } else if (final_bytes == new_png) {
      ++kept_newer;
    } else {
      ASSERT_EQ(final_pixels, new_converted)
          << (final_pixels == old_converted ? "the conversion of the old picture replaced the new one"
                                            : "the path holds neither")
          << "\n" << out;
      ++converted_newer;
    }
    if (out.find("changed while converted:") != std::string::npos) ++refused;
    ASSERT_EQ(list_tree(dir.path), std::vector<std::string>{"pic.png"});
  }
  // The moments did fall inside conversions, and both outcomes were seen.
  EXPECT_GT(refused, 0);
  EXPECT_GT(kept_newer, 0);
  // The moment left is rare: a few rounds in a thousand at most.
  EXPECT_LE(into_replaced, kRounds / 50);
  std::printf("%d rounds: %d refused, %d kept the newer file, %d converted it, %d wrote into the "
              "replaced file\n",
              kRounds, refused, kept_newer, converted_newer, into_replaced);
}

// --- Owner, group and bits --------------------------------------------------------------

TEST_F(SaveGuard, AReplacedFileKeepsItsOwnerAndLosesSpecialBits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    mode_t mode;
    mode_t want;
  };
  const Case cases[] = {{0640, 0640}, {04755, 0755}, {02750, 0750}, {01644, 0644}, {06777, 0777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    TempDir dir;
    const std::string path = dir / "pic.png";
    write_file(path, noise_png(4, 3, 5));
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    int32_t result = 0;
    const std::string out = capture_stdout([&] { result = convert_file(path.c_str()); });
    ASSERT_EQ(result, 0) << out;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

// Run by an ordinary user who may not keep the old group: that group's
// rights do not pass to the user's own group, which gets no more than the
// old mode gave to others. Kept where the user is in the group.
TEST_F(SaveGuard, AGroupThatCannotBeKeptGivesItsRightsToNoOther) {
  if (geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv here";
  constexpr uid_t kRunner = 65534;  // nobody, whose own group is 65534
  constexpr gid_t kOldGroup = 100;
  struct Case {
    uid_t owner;
    mode_t mode;
    bool runner_in_group;
    gid_t want_group;
    mode_t want_mode;
  };
  const Case cases[] = {
      {kRunner, 02775, false, 65534, 0755},
      {kRunner, 0664, false, 65534, 0644},
      {kRunner, 0670, false, 65534, 0600},
      {0, 0664, false, 65534, 0644},  // neither owner nor group kept
      {kRunner, 02775, true, kOldGroup, 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.runner_in_group ? ", runner in the group" : ""));
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string path = dir / "pic.png";
    write_file(path, noise_png(4, 3, 18));
    ASSERT_EQ(chown(path.c_str(), c.owner, kOldGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const std::vector<std::string> groups =
        c.runner_in_group ? std::vector<std::string>{"--groups=100"}
                          : std::vector<std::string>{"--clear-groups"};
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"};
    argv.insert(argv.end(), groups.begin(), groups.end());
    argv.insert(argv.end(), {TARVEL_EXE, "pic.png"});
    const ProcessResult r = run_process(argv, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kRunner);
    EXPECT_EQ(st.st_gid, c.want_group);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
  }
}

// A link is replaced by the converted picture, as any file at the output
// is; the file it led to is left as it was. The same whether the link is the
// input converted in place or an older output beside another input.
TEST_F(SaveGuard, ALinkIsReplacedAndItsTargetKept) {
  struct Case {
    const char* name;
    const char* input;
  };
  for (const Case& c : {Case{"input in place", "pic.png"}, Case{"output of a bitmap", "pic.bmp"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target_bytes = noise_png(5, 4, 6);
    write_file(dir / "real.png", target_bytes);
    ASSERT_EQ(symlink("real.png", (dir / "pic.png").c_str()), 0);
    if (std::string(c.input) != "pic.png") write_file(dir / c.input, noise_png(3, 3, 7));
    const std::string in = dir / c.input;
    int32_t result = 0;
    const std::string out = capture_stdout([&] { result = convert_file(in.c_str()); });
    ASSERT_EQ(result, 0) << out;
    struct stat st;
    ASSERT_EQ(lstat((dir / "pic.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is still a link";
    EXPECT_EQ(read_file(dir / "real.png"), target_bytes);
    const std::string source = std::string(c.input) == "pic.png" ? target_bytes
                                                                 : read_file(dir / c.input);
    EXPECT_EQ(pixels_of(read_file(dir / "pic.png")), converted(source));
  }
}

// --- Limits and folders that keep what they get -------------------------------------

TEST_F(SaveGuard, AFileSizeLimitRefusesThatSaveAndTheRunGoesOn) {
  TempDir dir;
  const std::string big = noise_png(200, 200, 8);  // about 160 kB of output
  write_file(dir / "big.png", big);
  write_file(dir / "small.png", noise_png(3, 2, 9));
  const ProcessResult r =
      run_process({"/usr/bin/env", "--default-signal=XFSZ", "/usr/bin/prlimit", "--fsize=65536",
                   TARVEL_EXE, "big.png", "small.png"},
                  dir.path);
  EXPECT_EQ(r.exit_code, 255) << "ended by a signal?";
  EXPECT_EQ(r.out, head("big.png") + "can't save:big.png\n" + saved("small.png", "small.png") +
                       failures(1, 2, "can't save:big.png\n"));
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"big.png", "small.png"}));
  EXPECT_EQ(read_file(dir / "big.png"), big);
}

// A log that may not grow (a file-size limit on the process, the log a file
// under it): from the first line on, a write beyond the limit fails and the
// run goes on, fails, and is never ended by the limit's signal.
TEST_F(SaveGuard, ALogThatMayNotGrowFailsTheRunAndEndsNothing) {
  struct Case {
    const char* limit;  // bytes
    int missing;        // names not there, before small.png
  };
  for (const Case& c : {Case{"0", 0}, Case{"1024", 30}}) {
    SCOPED_TRACE(c.limit);
    TempDir dir;
    const std::string small = noise_png(3, 2, 17);  // its conversion well below 1 KiB
    write_file(dir / "small.png", small);
    // The signal at its default, as a shell starts the tool (this process
    // may ignore it, and children inherit that).
    const std::string script = "/usr/bin/env --default-signal=XFSZ /usr/bin/prlimit --fsize=" +
                               std::string(c.limit) + " \"$0\" \"$@\" > log; echo $?";
    std::vector<std::string> argv{"/bin/sh", "-c", script, TARVEL_EXE};
    std::string lines;
    for (int k = 1; k <= c.missing; ++k) {
      const std::string name = "missing" + std::to_string(100 + k).substr(1) + ".png";
      argv.push_back(name);
      lines += cant_open(name);
    }
    argv.push_back("small.png");
    const ProcessResult r = run_process(argv, dir.path);
    EXPECT_EQ(r.out, "255\n") << "153: ended by SIGXFSZ";
    const std::string log = read_file(dir / "log");
    const size_t limit = size_t(std::stoul(c.limit));
    EXPECT_EQ(log.size(), std::min(limit, lines.size()));
    EXPECT_EQ(log, lines.substr(0, log.size()));
    if (limit == 0) {
      // Nothing may be written at all: the save fails too, and leaves the input.
      EXPECT_EQ(read_file(dir / "small.png"), small);
    } else {
      EXPECT_EQ(pixels_of(read_file(dir / "small.png")), converted(small)) << "small.png not converted";
    }
    EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"log", "small.png"}));
  }
}

std::string g_temp_seen;
void remember_temp(const char* temp) { g_temp_seen = temp; }

// A temporary file that cannot be removed is named: through the fault seam
// (a refused rename whose clean-up is refused too), and in a real folder
// that lets files be created but not removed, where the test can make one.
TEST_F(SaveGuard, ATemporaryFileThatCannotBeRemovedIsNamed) {
  {
    SCOPED_TRACE("fault seam");
    TempDir dir;
    const std::string path = dir / "pic.png";
    const std::string input = noise_png(4, 4, 10);
    write_file(path, input);
    fault_set_temp_hook(remember_temp);
    fault_arm(FAULT_RENAME, 1);
    fault_arm(FAULT_REMOVE, 1);
    int32_t result = 0;
    const std::string out = capture_stdout([&] { result = convert_file(path.c_str()); });
    fault_disarm_all();
    EXPECT_EQ(result, -1);
    ASSERT_FALSE(g_temp_seen.empty());
    EXPECT_EQ(out, head(path) + "can't remove:" + g_temp_seen + "\n" + "can't save:" + path + "\n");
    EXPECT_TRUE(file_exists(g_temp_seen));
    EXPECT_EQ(read_file(path), input);
    std::remove(g_temp_seen.c_str());
  }
  {
    SCOPED_TRACE("append-only folder");
    TempDir dir;
    const std::string sub = dir / "keep";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string input = noise_png(4, 4, 11);
    write_file(sub + "/pic.png", input);
    const ProcessResult lock = run_process({"/usr/bin/chattr", "+a", sub});
    if (lock.exit_code != 0) GTEST_SKIP() << "no append-only folder here (chattr +a refused)";
    const ProcessResult r = run_process({TARVEL_EXE, "pic.png"}, sub);
    const std::vector<std::string> tree = list_tree(sub);
    (void)run_process({"/usr/bin/chattr", "-a", sub});
    EXPECT_EQ(r.exit_code, 255);
    ASSERT_EQ(tree.size(), 2u) << r.out;
    const std::string& temp = tree[0];
    EXPECT_EQ(temp.compare(0, 8, ".tarvel-"), 0) << temp;
    EXPECT_EQ(r.out, head("pic.png") + "can't remove:" + temp + "\n" + "can't save:pic.png\n");
    EXPECT_EQ(read_file(sub + "/pic.png"), input);
  }
}

// --- Inputs that are no plain files -----------------------------------------------------

TEST_F(SaveGuard, OnlyPlainFilesAreReadAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket.png";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const std::string& name : {dir / "pipe.png", socket_path, std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    // A child with a time limit, so that a blocking open fails the test
    // instead of hanging it.
    const ProcessResult r = run_process({"/usr/bin/timeout", "20", TARVEL_EXE, name});
    EXPECT_EQ(r.exit_code, 255) << "124: it waited";
    EXPECT_EQ(r.out, cant_open(name));
  }
  close(s);
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"pipe.png", "socket.png"}));
}

// --- The log ----------------------------------------------------------------------------

// Standard output a file: a run ended by SIGTERM during its third file has
// the lines of the first two in its log.
TEST_F(SaveGuard, EveryLineIsInTheLogWhenTheRunIsCutShort) {
  TempDir dir;
  write_file(dir / "a.png", noise_png(5, 5, 12));
  write_file(dir / "b.png", noise_png(6, 6, 13));
  write_file(dir / "c.png", noise_png(1500, 1500, 14));  // seconds of work
  const std::string log = dir / "log";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.path.c_str()) != 0) _exit(127);
    execl(TARVEL_EXE, TARVEL_EXE, "a.png", "b.png", "c.png", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string before_c = saved("a.png", "a.png") + saved("b.png", "b.png") + head("c.png");
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = read_file(log) == before_c;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(seen) << "the log held: " << read_file(log);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the run ended first";
  EXPECT_EQ(read_file(log), before_c);
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"a.png", "b.png", "c.png", "log"}));
}

// Standard output that cannot take the lines (a full disk behind a
// redirect, a pipe whose reader has gone): every picture is still saved, and
// the run does not report success.
TEST_F(SaveGuard, LinesThatCannotBeWrittenFailTheRun) {
  struct Case {
    const char* name;
    const char* script;  // $0: the tool; prints the tool's exit status
  };
  const Case cases[] = {
      {"full disk", "\"$0\" a.png b.png > /dev/full; echo $?"},
      {"closed pipe", "(\"$0\" a.png b.png; echo $? > status) | true; cat status"},
      {"a file that takes them", "\"$0\" a.png b.png > log; echo $?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "a.png", noise_png(4, 4, 15));
    write_file(dir / "b.png", noise_png(5, 3, 16));
    const ProcessResult r = run_process({"/bin/sh", "-c", c.script, TARVEL_EXE}, dir.path);
    const bool takes = std::string(c.name) == "a file that takes them";
    EXPECT_EQ(r.out, takes ? "0\n" : "255\n");
    EXPECT_EQ(pixels_of(read_file(dir / "a.png")), converted(noise_png(4, 4, 15)));
    EXPECT_EQ(pixels_of(read_file(dir / "b.png")), converted(noise_png(5, 3, 16)));
    if (takes) {
      EXPECT_EQ(read_file(dir / "log"), saved("a.png", "a.png") + saved("b.png", "b.png"));
    }
  }
}

}  // namespace

#endif  // _WIN32
