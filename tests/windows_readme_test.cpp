// The read-me in the Windows zip (resources/readme-windows.txt) keeps up with
// the tool: it explains every line a user can meet, the Chinese ones with
// their characters, the two save failures only Windows users meet and the
// failures repeated at the end; it says how to convert a folder, how far one
// drop goes, how a script tests the result (the tests that work for -1, and
// the one that does not) and how to read a log; its "image too large" entry
// states the size rule the tool applies, with the rule's own numbers; and
// Notepad of any age shows it (UTF-8 with a byte-order mark, CR LF lines).
// tests/wine_test.py runs its script lines in cmd.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "image/image.h"
#include "support/capture.h"
#include "support/files.h"

namespace {

TEST(WindowsReadme, ExplainsEveryLineAndOpensInNotepad) {
  const std::string text = read_file(std::string(TARVEL_SOURCE_DIR) + "/resources/readme-windows.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.compare(0, 3, "\xef\xbb\xbf"), 0) << "no UTF-8 byte-order mark";
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a line ends without CR LF at byte " << at;
  }
  for (const char* line :
       {"处理：", "已保存：", "工具名称：tarvel工具", "使用说明：", "(或可直接拖动多个文件到图标上)",
        "can't open:", "Error decoding jpeg", "bogus color type", "png->", "png_get_data error:",
        "image too large:", "can't save:", "open in another", "Read-only", "path too long:",
        "press a key", "%USERPROFILE%\\Desktop\\tarvel.exe", "files failed------------",
        "would replace input:", "tarvel.exe\" *.jpg *.png *.bmp", "folder dropped", "32,767",
        "\n    if %errorlevel% neq 0 echo failed\r", "\n    if not errorlevel 0 echo failed\r",
        "\"if errorlevel 1\" is false for -1", "$LASTEXITCODE -ne 0", "GBK", "\n    chcp 936\r",
        "\n    type log.txt\r", "out of memory", "changed while converted:", "can't remove:"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "the Windows read-me does not mention " << line;
  }
  // The advice for a JPEG that did not decode (re-save it) is not given for
  // one that met a lack of memory: that entry says so before the next line.
  const size_t jpeg = text.find("Error decoding jpeg");
  const size_t next = text.find("bogus color type", jpeg);
  ASSERT_NE(next, std::string::npos);
  const std::string entry = text.substr(jpeg, next - jpeg);
  EXPECT_NE(entry.find("After \"out of memory\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("do not re-save"), std::string::npos) << entry;
}

// The entry's text: its first line from the name of the line on, then the
// lines indented under it, joined by single spaces.
std::string readme_entry(const std::string& text, const std::string& name) {
  size_t at = text.find("  " + name);
  if (at == std::string::npos) return "";
  std::string entry;
  bool first = true;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t words = line.find_first_not_of(' ');
    if (!first && (words == std::string::npos || words < 4)) break;
    entry += (first ? "" : " ") + line.substr(words);
    first = false;
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return entry;
}

bool size_taken(uint32_t width, uint32_t height, uint64_t capacity) {
  uint64_t bytes = 0;
  bool taken = false;
  capture_stdout([&] { taken = image_check_size(width, height, capacity, &bytes); });
  return taken;
}

TEST(WindowsReadme, TooLargeStatesTheSizeRule) {
  const std::string text = read_file(std::string(TARVEL_SOURCE_DIR) + "/resources/readme-windows.txt");
  const std::string entry = readme_entry(text, "image too large:WxH");
  ASSERT_FALSE(entry.empty()) << "no entry for image too large";
  std::string flat;
  for (char c : entry) {
    if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
  }

  // The first half: RGBA pixels that a 32-bit size cannot hold.
  const uint64_t limit_gib = (uint64_t{UINT32_MAX} + 1) >> 30;
  EXPECT_NE(flat.find(std::to_string(limit_gib) + " GiB of memory or more"), std::string::npos) << flat;
  EXPECT_NE(flat.find("32768 x 32768"), std::string::npos) << flat;
  EXPECT_FALSE(size_taken(32768, 32768, UINT64_MAX)) << "the read-me's example of a picture too big is taken";
  EXPECT_TRUE(size_taken(32768, 32767, UINT64_MAX)) << "the example is not at the edge of the rule";

  // The second half: above the floor, no more pixels than the file describes.
  uint32_t side = 1;
  while (uint64_t{side} * side * 4 < kImageSizeFloor) ++side;
  ASSERT_EQ(uint64_t{side} * side * 4, kImageSizeFloor) << "the floor is no square";
  const std::string floor = std::to_string(side) + " x " + std::to_string(side);
  EXPECT_NE(flat.find("larger than " + floor + " pixels whose file is too small"), std::string::npos)
      << "the entry does not give the floor " << floor << ": " << flat;
  EXPECT_TRUE(size_taken(side, side, 0)) << "a picture at the floor is refused for its file";
  EXPECT_FALSE(size_taken(side + 1, side, 0)) << "a picture above the floor is taken from any file";
}

}  // namespace
