// The temporary file of a save, as a hostile folder would meet it: something
// planted at every name the tool could pick (links above all), two processes
// drawn onto the same name, the file's mode while it is being written and
// once it is the output, and a signal in the middle of a save. The names are
// made predictable through the fault seam's random source, and the save is
// held open through its temp-file hook. POSIX only (fork, signals, modes).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "sys/fault.h"

namespace {

// As many names as the platform layer draws before it gives up.
constexpr int kAttempts = 16;

// The seam's random source: base, base + 1, ... from each reset.
uint64_t g_next = 0;
uint64_t counting() { return g_next++; }

std::string temp_name(uint64_t r) {
  char name[64];
  std::snprintf(name, sizeof name, ".tarvel-%016" PRIx64 ".tmp", r);
  return name;
}

// A 3 x 2 picture whose bytes depend on `seed`, so two saves can be told apart.
struct Picture {
  explicit Picture(int seed) : pixels(3 * 2 * 4) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(seed * 50 + i * 11);
  }
  Image image() { return Image{IMAGE_PNG, 3, 2, pixels.data(), true}; }
  std::vector<uint8_t> pixels;
};

void expect_picture(const std::string& path, const Picture& want) {
  SCOPED_TRACE(path);
  RefPng png;
  std::string error;
  ASSERT_TRUE(ref_png_decode(read_file(path), &png, &error)) << error;
  EXPECT_EQ(png.rgba, want.pixels);
}

class TempFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_disarm_all();
    saved_mask_ = umask(022);
  }
  void TearDown() override {
    fault_disarm_all();
    umask(saved_mask_);
  }
  mode_t saved_mask_ = 0;
};

// Pipes between a test and a forked save held in the temp-file hook.
int g_report = -1;  // the child writes the temporary path here
int g_resume = -1;  // and waits for one byte here (end of input: go on too)
void report_and_wait(const char* temp_path) {
  const std::string line = std::string(temp_path) + "\n";
  if (write(g_report, line.data(), line.size()) != ssize_t(line.size())) _exit(90);
  char go = 0;
  if (read(g_resume, &go, 1) < 0) _exit(91);
}

struct HeldSave {
  pid_t pid = -1;
  int report = -1;
  int resume = -1;
};

// Forks a child that saves `picture` to `out` with the names drawn from
// `first`, and stops inside the save once its temporary file is open. The
// child exits 0 when the save succeeded, 1 when it failed.
HeldSave start_held_save(Picture* picture, const std::string& out, uint64_t first) {
  int report[2];
  int resume[2];
  if (pipe(report) != 0 || pipe(resume) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(resume[1]);
    g_report = report[1];
    g_resume = resume[0];
    g_next = first;
    fault_set_random(counting);
    fault_set_temp_hook(report_and_wait);
    const Image image = picture->image();
    _exit(image_save_file(&image, out.c_str()) == 0 ? 0 : 1);
  }
  close(report[1]);
  close(resume[0]);
  return HeldSave{pid, report[0], resume[1]};
}

// The temporary path the held child reports, once it is inside the save.
std::string wait_until_held(const HeldSave& child) {
  std::string path;
  char c = 0;
  while (read(child.report, &c, 1) == 1 && c != '\n') path += c;
  return path;
}

// Lets the child go on; its wait status.
int release(const HeldSave& child) {
  const char go = 1;
  if (write(child.resume, &go, 1) != 1) return -1;
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.report);
  close(child.resume);
  return status;
}

TEST_F(TempFile, NothingPlantedAtAnyNameIsFollowedOrReplaced) {
  // Every kind of thing that can stand at a name; each must make the tool
  // draw another name, and none may be written through or removed.
  struct Plant {
    const char* what;
    void (*make)(const std::string& at, const std::string& outside);
  };
  const Plant kPlants[] = {
      {"link to a file outside", [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/victim").c_str(), at.c_str()), 0);
       }},
      {"dangling link", [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/created-" + std::to_string(at.size())).c_str(), at.c_str()), 0);
       }},
      {"link to a folder", [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
       }},
      {"regular file", [](const std::string& at, const std::string&) { write_file(at, "mine"); }},
      {"folder", [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
       }},
      {"fifo", [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
       }},
  };
  // All names taken: the save fails; all but the last: it takes the last.
  for (const int planted : {kAttempts, kAttempts - 1}) {
    SCOPED_TRACE(std::to_string(planted) + " names taken");
    TempDir dir;
    TempDir outside;
    write_file(outside / "victim", "victim");
    std::vector<std::string> before_outside = list_tree(outside.path);
    std::vector<std::string> taken;
    for (int i = 0; i < planted; ++i) {
      const std::string name = temp_name(1000 + uint64_t(i));
      kPlants[i % (sizeof kPlants / sizeof kPlants[0])].make(dir / name, outside.path);
      taken.push_back(name);
    }
    g_next = 1000;
    fault_set_random(counting);
    Picture picture(1);
    const Image image = picture.image();
    const int32_t saved = image_save_file(&image, (dir / "out.png").c_str());

    EXPECT_EQ(g_next, 1000u + (planted == kAttempts ? kAttempts : planted + 1))
        << "one draw per name tried";
    std::vector<std::string> want = taken;
    if (planted == kAttempts) {
      EXPECT_EQ(saved, -1);
    } else {
      EXPECT_EQ(saved, 0);
      want.push_back("out.png");
      expect_picture(dir / "out.png", picture);
    }
    // Folders planted at a name are listed as they are, empty.
    std::vector<std::string> got = list_tree(dir.path);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    EXPECT_EQ(list_tree(outside.path), before_outside);
    for (const std::string& name : taken) {
      struct stat st;
      ASSERT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_file(dir / name), "mine");
      }
    }
  }
}

TEST_F(TempFile, TwoProcessesDrawnOntoTheSameNameBothSaveTheirOwnPicture) {
  TempDir dir;
  Picture first(1);
  Picture second(2);
  // The first holds the name 7 open; the second draws 7 too, then 8.
  const HeldSave a = start_held_save(&first, dir / "a.png", 7);
  ASSERT_GT(a.pid, 0);
  const std::string a_temp = wait_until_held(a);
  EXPECT_EQ(a_temp, dir / temp_name(7));
  const HeldSave b = start_held_save(&second, dir / "b.png", 7);
  ASSERT_GT(b.pid, 0);
  EXPECT_EQ(wait_until_held(b), dir / temp_name(8));
  const int b_status = release(b);
  const int a_status = release(a);
  EXPECT_TRUE(WIFEXITED(a_status) && WEXITSTATUS(a_status) == 0) << a_status;
  EXPECT_TRUE(WIFEXITED(b_status) && WEXITSTATUS(b_status) == 0) << b_status;
  EXPECT_EQ(list_tree(dir.path), (std::vector<std::string>{"a.png", "b.png"}));
  expect_picture(dir / "a.png", first);
  expect_picture(dir / "b.png", second);
}

// The mode the hook saw on the open temporary file.
mode_t g_open_mode = 0;
void note_mode(const char* temp_path) {
  struct stat st;
  g_open_mode = lstat(temp_path, &st) == 0 ? (st.st_mode & 07777) : 07777;
}

TEST_F(TempFile, OwnerOnlyWhileWrittenThenTheKeptOrDefaultMode) {
  struct Case {
    mode_t umask;
    int existing;  // the output's mode before the save; -1: none
    mode_t want;
  };
  const Case kCases[] = {
      {022, -1, 0644},     // a new file: 0666 less the umask
      {027, -1, 0640},
      {0, -1, 0666},
      {077, -1, 0600},
      {022, 0604, 0604},   // a replaced file keeps its mode, whatever the umask
      {077, 0664, 0664},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + ", existing " + std::to_string(c.existing));
    TempDir dir;
    const std::string out = dir / "out.png";
    if (c.existing >= 0) {
      write_file(out, "old");
      ASSERT_EQ(chmod(out.c_str(), mode_t(c.existing)), 0);
    }
    umask(c.umask);
    g_open_mode = 0;
    fault_set_temp_hook(note_mode);
    Picture picture(3);
    const Image image = picture.image();
    ASSERT_EQ(image_save_file(&image, out.c_str()), 0);
    EXPECT_EQ(g_open_mode, mode_t(0600));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    expect_picture(out, picture);
  }
}

TEST_F(TempFile, ASignalMidSaveRemovesTheTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    write_file(dir / "out.png", "old output");
    Picture picture(4);
    const HeldSave child = start_held_save(&picture, dir / "out.png", 42);
    ASSERT_GT(child.pid, 0);
    const std::string temp = wait_until_held(child);
    ASSERT_EQ(temp, dir / temp_name(42));
    EXPECT_TRUE(file_exists(temp)) << "the save is under way";
    ASSERT_EQ(kill(child.pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    close(child.report);
    close(child.resume);
    // Ended by the signal itself (the shell sees 128 + signal), the
    // temporary file gone, the old output untouched.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{"out.png"});
    EXPECT_EQ(read_file(dir / "out.png"), "old output");
  }
}

}  // namespace

#endif  // _WIN32
