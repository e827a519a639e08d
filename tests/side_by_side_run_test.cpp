// A run of many files side by side, as a user meets it: for any count of
// files in flight (TARVEL_FILES_AT_ONCE 1, 2, 3, 8 and 16) the same console
// bytes, exit status and files as one file at a time, the identity cases
// among them (both orders of shot.jpg and shot.png, a file named twice, hard
// and symbolic links, ".." spellings, an output that is another input), and
// a run ended by SIGTERM at any moment leaves no temporary file. In the
// test process (run_files on the test's pool): every allocation of each file
// refused in turn gives the lines and files one file at a time gives with
// that refusal, and every thread start and every growth of a held file's
// lines refused in turn gives the run's own bytes.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/process.h"
#include "support/sha256.h"
#include "sys/fault.h"
#include "tool/run.h"

#ifndef _WIN32

namespace {

const std::string kSource = TARVEL_SOURCE_DIR;

std::string fixture(const std::string& name) { return read_file(kSource + "/tests/data/" + name); }

// Every file below root with the SHA-256 of its bytes (links as links).
std::string tree_of(const std::string& root) {
  std::string s;
  for (const std::string& name : list_tree(root)) {
    struct stat st;
    const std::string path = root + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      s += name + "/\n";
    } else if (S_ISLNK(st.st_mode)) {
      s += name + " -> link\n";
    } else {
      const std::string bytes = read_file(path);
      s += name + " " +
           sha256_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) + "\n";
    }
  }
  return s;
}

// The run's folder: pictures of every kind, refusals, and the identity cases.
std::vector<std::string> make_run(const std::string& dir) {
  write_file(dir + "/a.png", noise_png(40, 30, 1));
  write_file(dir + "/big.png", noise_png(700, 420, 2));  // segments, a save written ahead
  write_file(dir + "/wide.png", noise_png(1200, 300, 3));
  write_file(dir + "/c.jpg", fixture("jpeg/colour-2x2.jpg"));
  write_file(dir + "/g.jpg", fixture("jpeg/size_33x17_grey.jpg"));
  write_file(dir + "/shot.jpg", fixture("jpeg/smooth_2x2.jpg"));
  write_file(dir + "/shot.png", noise_png(50, 50, 4));
  write_file(dir + "/two.jpg", fixture("jpeg/smooth_1x1.jpg"));
  write_file(dir + "/two.png", noise_png(20, 20, 5));
  write_file(dir + "/bad.png", "not a picture at all");
  write_file(dir + "/h0.png", noise_png(64, 64, 6));
  EXPECT_EQ(link((dir + "/h0.png").c_str(), (dir + "/h1.png").c_str()), 0);
  EXPECT_EQ(symlink("a.png", (dir + "/s.png").c_str()), 0);
  EXPECT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  write_file(dir + "/sub/d.png", noise_png(30, 70, 7));
  write_file(dir + "/e.png", noise_png(900, 500, 8));
  return {"a.png",     "big.png",   "shot.jpg",  "shot.png", "c.jpg",      "two.png",
          "two.jpg",   "a.png",     "bad.png",   "h0.png",   "h1.png",     "s.png",
          "sub/../a.png", "missing.png", "g.jpg", "sub/d.png", "./sub/../sub/d.png",
          "wide.png",  "e.png",     "shot.png",  "shot.jpg"};
}

struct Outcome {
  int status;
  std::string out;
  std::string tree;
};

Outcome run_once(uint32_t at_once) {
  TempDir dir;
  const std::vector<std::string> args = make_run(dir.path);
  std::vector<std::string> argv = {"/usr/bin/env", "TARVEL_FILES_AT_ONCE=" + std::to_string(at_once),
                                   TARVEL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv, dir.path);
  return Outcome{r.exit_code, r.out, tree_of(dir.path)};
}

TEST(RunSideBySide, EveryCountOfFilesInFlightGivesTheSameRun) {
  const Outcome one = run_once(1);
  EXPECT_EQ(one.status, 255) << "the run has refusals";
  EXPECT_NE(one.out.find("files failed"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("would replace input:"), std::string::npos) << one.out;
  for (uint32_t n : {2u, 3u, 8u, 16u}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::to_string(n) + " at once, round " + std::to_string(round));
      const Outcome got = run_once(n);
      EXPECT_EQ(got.status, one.status);
      EXPECT_EQ(got.out, one.out);
      EXPECT_EQ(got.tree, one.tree);
    }
  }
}

// No name of a temporary file of the tool's in the folder.
bool no_temporary(const std::string& dir) {
  for (const std::string& name : list_tree(dir)) {
    if (name.find(".tarvel-") != std::string::npos) return false;
  }
  return true;
}

TEST(RunSideBySide, SigtermAtAnyMomentLeavesNoTemporaryFile) {
  // Pictures whose saves take a while and hold temporary files, several at
  // once; some replace their input (converted in place), some are new.
  const auto make = [](const std::string& dir) {
    std::vector<std::string> args;
    for (uint32_t i = 0; i < 10; ++i) {
      const std::string name = "p" + std::to_string(i) + ".png";
      write_file(dir + "/" + name, noise_png(400 + 20 * i, 300, 10 + i));
      args.push_back(name);
    }
    write_file(dir + "/j.jpg", fixture("jpeg/smooth_2x2.jpg"));
    args.push_back("j.jpg");
    return args;
  };
  // How long a whole run takes, to spread the signals over it.
  auto start = std::chrono::steady_clock::now();
  {
    TempDir dir;
    const std::vector<std::string> args = make(dir.path);
    std::vector<std::string> argv = {"/usr/bin/env", "TARVEL_FILES_AT_ONCE=4", TARVEL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run_process(argv, dir.path).exit_code, 0);
    EXPECT_TRUE(no_temporary(dir.path));
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  std::mt19937 random(30);
  int signalled = 0;
  for (int round = 0; round < 16; ++round) {
    TempDir dir;
    const std::vector<std::string> args = make(dir.path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0) _exit(127);
      setenv("TARVEL_FILES_AT_ONCE", round % 2 == 0 ? "4" : "8", 1);
      std::vector<char*> argv = {const_cast<char*>(TARVEL_EXE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TARVEL_EXE, argv.data());
      _exit(127);
    }
    // Once the first temporary file stands (saves are in flight), a moment
    // within the next tenth of a run's length.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 100000 && no_temporary(dir.path) && ended == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      ended = waitpid(child, &status, WNOHANG);
    }
    const auto wait = std::uniform_int_distribution<long>(0, whole / 10)(random);
    if (ended == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
      ASSERT_EQ(kill(child, SIGTERM), 0);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    if (WIFSIGNALED(status)) ++signalled;
    SCOPED_TRACE("round " + std::to_string(round) + ", after " + std::to_string(wait) + " us");
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
    EXPECT_TRUE(no_temporary(dir.path)) << tree_of(dir.path);
  }
  EXPECT_GE(signalled, 8) << "most rounds end by the signal, during the run";
}

// --- In the test process: faults in a run of several files ------------------------------

class RunSideBySideFaults : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override {
    fault_disarm_all();
    unsetenv("TARVEL_FILES_AT_ONCE");
  }
};

// A smaller run, each file a different road: a save written ahead of a PNG
// read and of a JPEG decode, small pictures, a refusal, an output that is
// another input.
std::vector<std::string> make_small_run(const std::string& dir) {
  write_file(dir + "/a.png", noise_png(40, 30, 1));
  write_file(dir + "/big.png", noise_png(300, 300, 2));
  write_file(dir + "/c.jpg", fixture("jpeg/colour-2x2.jpg"));
  write_file(dir + "/shot.jpg", fixture("jpeg/smooth_2x2.jpg"));
  write_file(dir + "/shot.png", noise_png(30, 20, 3));
  write_file(dir + "/bad.png", "no picture");
  std::vector<std::string> paths;
  for (const char* name : {"a.png", "big.png", "shot.png", "c.jpg", "shot.jpg", "bad.png"}) {
    paths.push_back(dir + "/" + name);
  }
  return paths;
}

struct InProcess {
  std::string out;
  int32_t failed;
  std::string tree;
};

InProcess run_in_process(const std::string& dir, uint32_t at_once) {
  const std::vector<std::string> paths = make_small_run(dir);
  std::vector<char*> argv;
  for (const std::string& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  setenv("TARVEL_FILES_AT_ONCE", std::to_string(at_once).c_str(), 1);
  InProcess r{};
  r.out = capture_stdout([&] { r.failed = run_files(int32_t(argv.size()), argv.data()); });
  r.tree = tree_of(dir);
  return r;
}

// Each file's allocations refused in turn, and each growth of its console
// record (the summary then repeats its refusal line alone).
TEST_F(RunSideBySideFaults, EveryAllocationOfEachFileRefusedInTurnGivesWhatOneAtATimeGives) {
  for (FaultSite site : {FAULT_ALLOC, FAULT_RECORD}) {
  for (int32_t file = 0; file < 6; ++file) {
    for (int32_t k = 1;; ++k) {
      SCOPED_TRACE(std::string(site == FAULT_ALLOC ? "allocation " : "record growth ") +
                   std::to_string(k) + " of file " + std::to_string(file));
      TempDir one_dir, three_dir;
      fault_arm_tagged(site, k, file);
      const InProcess one = run_in_process(one_dir.path, 1);
      const int32_t calls = fault_calls(site);
      fault_arm_tagged(site, k, file);
      InProcess three = run_in_process(three_dir.path, 3);
      fault_disarm_all();
      // The folders' names differ: the lines are compared with them swapped.
      size_t at = 0;
      while ((at = three.out.find(three_dir.path, at)) != std::string::npos) {
        three.out.replace(at, three_dir.path.size(), one_dir.path);
        at += one_dir.path.size();
      }
      EXPECT_EQ(three.out, one.out);
      EXPECT_EQ(three.failed, one.failed);
      EXPECT_EQ(three.tree, one.tree);
      if (calls < k) break;  // the file asked fewer times: none refused
      if (site == FAULT_ALLOC) {
        EXPECT_NE(one.out.find("out of memory"), std::string::npos);
      }
    }
  }
  }
}

TEST_F(RunSideBySideFaults, EveryThreadStartAndHeldLineRefusedInTurnGivesTheSameRun) {
  TempDir base_dir;
  const InProcess want = run_in_process(base_dir.path, 3);
  const int32_t starts = fault_calls(FAULT_THREAD);
  const int32_t growths = fault_calls(FAULT_HOLD);
  EXPECT_GT(starts, 6) << "files and segments started as tasks";
  for (FaultSite site : {FAULT_THREAD, FAULT_HOLD}) {
    const int32_t most = site == FAULT_THREAD ? starts : growths;
    for (int32_t k = 1; k <= most + 1; ++k) {
      SCOPED_TRACE(std::string(site == FAULT_THREAD ? "start " : "hold ") + std::to_string(k));
      TempDir dir;
      fault_arm(site, k);
      InProcess got = run_in_process(dir.path, 3);
      fault_disarm_all();
      size_t at = 0;
      while ((at = got.out.find(dir.path, at)) != std::string::npos) {
        got.out.replace(at, dir.path.size(), base_dir.path);
        at += base_dir.path.size();
      }
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.failed, want.failed);
      EXPECT_EQ(got.tree, want.tree);
    }
  }
}

}  // namespace

#endif  // _WIN32
