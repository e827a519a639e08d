// The read-me in the Windows zip (resources/readme-windows.txt) keeps up with
// the tool: it explains every line a user can meet, the Chinese ones with
// their characters, and the two save failures only Windows users meet; and
// Notepad of any age shows it (UTF-8 with a byte-order mark, CR LF lines).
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
        "press a key", "%USERPROFILE%\\Desktop\\tarvel.exe", "out of memory",
        "changed while converted:", "can't remove:"}) {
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

}  // namespace
