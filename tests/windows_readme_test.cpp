// The read-me in the Windows zip (resources/readme-windows.txt) keeps up with
// the tool: it explains every line a user can meet, the Chinese ones with
// their characters, the two save failures only Windows users meet and the
// failures repeated at the end; it says how to convert a folder, how far one
// drop goes, how a script tests the result (the tests that work for -1, and
// the one that does not) and how to read a log; and Notepad of any age shows
// it (UTF-8 with a byte-order mark, CR LF lines). tests/wine_test.py runs its
// script lines in cmd.
#include <string>

#include <gtest/gtest.h>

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
        "\n    type log.txt\r"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "the Windows read-me does not mention " << line;
  }
}

}  // namespace
