// The platform layer's file stamps: one file reached by several spellings is
// the same file, two files with the same bytes are not, a rewrite or a rename
// over the name is seen as a new version, and only a plain file counts as
// regular. POSIX only (links, FIFOs).
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "sys/platform.h"

namespace {

PlatformFileStamp stamp_of(const std::string& path) {
  PlatformFileStamp s{};
  EXPECT_TRUE(platform_stamp_path(path.c_str(), &s)) << path;
  return s;
}

TEST(FileStamp, SpellingsOfOneFileAgreeAndOtherFilesDiffer) {
  TempDir dir;
  write_file(dir / "a.png", "same bytes");
  write_file(dir / "b.png", "same bytes");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("a.png", (dir / "link.png").c_str()), 0);
  ASSERT_EQ(link((dir / "a.png").c_str(), (dir / "hard.png").c_str()), 0);

  const PlatformFileStamp a = stamp_of(dir / "a.png");
  EXPECT_TRUE(a.regular);
  EXPECT_EQ(a.size, 10u);
  for (const std::string& other : {dir / "sub/../a.png", dir / "./a.png", dir / "link.png",
                                   dir / "hard.png", dir.path + "//a.png"}) {
    const PlatformFileStamp s = stamp_of(other);
    EXPECT_TRUE(platform_same_file(a, s)) << other;
    EXPECT_TRUE(platform_same_version(a, s)) << other;
  }
  EXPECT_FALSE(platform_same_file(a, stamp_of(dir / "b.png")));

  FILE* f = std::fopen((dir / "a.png").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  PlatformFileStamp open{};
  EXPECT_TRUE(platform_stamp_open(f, &open));
  std::fclose(f);
  EXPECT_TRUE(platform_same_version(a, open));

  PlatformFileStamp missing{};
  EXPECT_FALSE(platform_stamp_path((dir / "none.png").c_str(), &missing));
  EXPECT_FALSE(platform_stamp_open(nullptr, &missing));
}

TEST(FileStamp, ANewVersionIsSeen) {
  TempDir dir;
  write_file(dir / "x.png", "old");
  const PlatformFileStamp old = stamp_of(dir / "x.png");

  // Rewritten in place to another size: the same file, another version.
  write_file(dir / "x.png", "newer");
  const PlatformFileStamp rewritten = stamp_of(dir / "x.png");
  EXPECT_TRUE(platform_same_file(old, rewritten));
  EXPECT_FALSE(platform_same_version(old, rewritten));

  // A new file renamed over the name: another file altogether.
  write_file(dir / "y.tmp", "old");
  ASSERT_EQ(std::rename((dir / "y.tmp").c_str(), (dir / "x.png").c_str()), 0);
  EXPECT_FALSE(platform_same_file(old, stamp_of(dir / "x.png")));
}

TEST(FileStamp, OnlyPlainFilesAreRegular) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(stamp_of(dir / "folder").regular);
  EXPECT_FALSE(stamp_of(dir / "fifo").regular);
  EXPECT_FALSE(stamp_of("/dev/null").regular);
}

}  // namespace

#endif  // _WIN32
