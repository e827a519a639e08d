// File names on Linux, where a path is bytes: names in any script, and names
// that are not UTF-8 at all (a Latin-1 byte), convert as themselves and
// never as a look-alike beside them; the path limit counts bytes.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/process.h"

namespace {

TEST(Names, AnyBytesConvertAsThemselves) {
  const std::string png = ref_png_encode(2, 1, 2, {10, 200, 30, 250, 4, 5});
  const std::vector<std::string> stems = {
      "caf\xc3\xa9",                       // café in UTF-8
      "caf\xe9",                           // café in Latin-1: not UTF-8
      "\xe7\x81\xab\xe8\x8a\xb1",          // 火花
      "\xd0\x98\xd1\x81\xd0\xba\xd1\x80\xd0\xb0",  // Искра
      "\xf0\x9f\x94\xa5",                  // an emoji
  };
  TempDir dir;
  std::vector<std::string> argv{TARVEL_EXE};
  std::string want_out;
  std::vector<std::string> want_files;
  for (const std::string& stem : stems) {
    write_file(dir / (stem + ".jpg"), png);
    argv.push_back(stem + ".jpg");
    want_out += saved(stem + ".jpg", stem + ".png");
    want_files.push_back(stem + ".jpg");
    want_files.push_back(stem + ".png");
  }
  // The look-alike beside them is left alone.
  write_file(dir / "cafe.jpg", "not even a picture");
  want_files.push_back("cafe.jpg");
  const ProcessResult r = run_process(argv, dir.path);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, want_out);
  std::sort(want_files.begin(), want_files.end());
  EXPECT_EQ(list_tree(dir.path), want_files);
  for (const std::string& stem : stems) {
    RefPng got;
    std::string error;
    ASSERT_TRUE(ref_png_decode(read_file(dir / (stem + ".png")), &got, &error)) << error;
    EXPECT_EQ(got.rgba, (std::vector<uint8_t>{10, 200, 30, 200, 250, 4, 5, 250})) << stem;
  }
}

TEST(Names, TheLimitCountsBytes) {
  // A folder of 80 Chinese characters (240 bytes): under it a stem of four
  // more characters is 253 bytes and fits, one of five is 256 bytes and is
  // past the limit of 255, though Windows would count only 86 units.
  const std::string png = ref_png_encode(1, 1, 2, {7, 8, 9});
  const std::string light = "\xe5\x85\x89";  // 光
  std::string folder;
  for (int i = 0; i < 80; ++i) folder += light;
  TempDir dir;
  ASSERT_EQ(mkdir((dir / folder).c_str(), 0700), 0);
  const std::string fits = folder + "/" + light + light + light + light;
  const std::string too_long = fits + light;
  write_file(dir / (fits + ".jpg"), png);
  write_file(dir / (too_long + ".jpg"), png);
  const ProcessResult r = run_process({TARVEL_EXE, fits + ".jpg", too_long + ".jpg"}, dir.path);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, saved(fits + ".jpg", fits + ".png") + head(too_long + ".jpg") +
                       "path too long:" + too_long + ".jpg\n" +
                       failures(1, 2, "path too long:" + too_long + ".jpg\n"));
  EXPECT_TRUE(file_exists(dir / (fits + ".png")));
  EXPECT_FALSE(file_exists(dir / (too_long + ".png")));
}

}  // namespace
