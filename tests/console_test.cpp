// Standard output as a user reads it: the conversion of every fixed text and
// of paths for a Unicode terminal, the tool run on a pseudo-terminal (through
// tests/pty_run.py) and into a pipe under UTF-8 and other locales, and the
// rule that keeps a window of the tool's own open after a failure.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console.h"
#include "support/files.h"
#include "support/process.h"
#include "sys/console.h"
#include "tool/run.h"

namespace {

const std::string kSource = TARVEL_SOURCE_DIR;

// The Chinese texts as the characters they stand for, in UTF-8.
const std::string kProcessingUtf8 = "处理：";
const std::string kSavedUtf8 = "已保存：";
const std::string kUsageUtf8 =
    "工具名称：tarvel工具\n"
    "使用说明：tarvel.exe a.png b.png c.png\n"
    "(或可直接拖动多个文件到图标上)\n"
    "---by lodrik(https://tarvel.example)\n";
const std::string kPrompt = "Press any key to continue . . .";

std::string unicode(ConsolePiece kind, const std::string& bytes) {
  std::string out(bytes.size() * 3 + 1, '\0');
  const int64_t n = console_to_unicode(kind, bytes.data(), bytes.size(), &out[0], out.size());
  if (n < 0) return "<refused>";
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Console, EveryFixedTextBecomesItsCharacters) {
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {kProcessing, kProcessingUtf8},
      {kSaved, kSavedUtf8},
      {kUsage, kUsageUtf8},
      {kUsage.substr(0, kUsage.find('\n')), "工具名称：tarvel工具"},
      // The ASCII lines are the same characters in both.
      {kBanner, kBanner},
      {"can't open:", "can't open:"},
      {"can't save:", "can't save:"},
      {"path too long:", "path too long:"},
      {"image too large:70000x70000\n", "image too large:70000x70000\n"},
      {"png_open_read error:The PNG is unsupported by pnglite, too bad for you!\n",
       "png_open_read error:The PNG is unsupported by pnglite, too bad for you!\n"},
      {kPrompt, kPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(unicode(CONSOLE_TEXT, c.gbk), c.utf8);
  }
}

// A text too long to convert at once is cut between whole characters, also
// where the second byte of a character lies in the ASCII range (0x81 0x40)
// and where a run of 512 bytes has no byte below 0x80 at all; every piece
// then converts, and the pieces give the whole text's characters.
TEST(Console, LongTextsAreCutBetweenCharacters) {
  const std::string chu = "\xb4\xa6";   // 处, both bytes above 0x7F
  const std::string low = "\x81\x40";   // 丂, its second byte is '@'
  const std::string euro = "\x80";       // one byte on its own
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    size_t want;  // bytes of the first piece of at most 512
  };
  const Case cases[] = {
      {"short", "can't open:", 11},
      {"ASCII", std::string(600, 'a'), 512},
      {"two-byte characters after one ASCII byte", "a" + times(chu, 300), 511},
      {"second bytes in the ASCII range", "a" + times(low, 300), 511},
      {"a one-byte character first, none below 0x80", euro + times(chu, 300), 511},
      {"a lead byte at the very end stands alone", std::string(511, 'a') + "\xb4", 512},
      {"a lead byte at the limit", std::string(511, 'a') + chu, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console_gbk_prefix(c.text.data(), c.text.size(), 512), c.want);
  }
  EXPECT_EQ(console_gbk_prefix(chu.data(), chu.size(), 1), 0u);
  EXPECT_EQ(console_gbk_prefix(chu.data(), 0, 512), 0u);
  // Cut in pieces of whole characters, the text converts piece by piece to
  // what it gives whole.
  const std::string text = euro + times(chu + low + "x", 400);
  std::string pieces;
  for (size_t done = 0; done < text.size();) {
    const size_t take = console_gbk_prefix(text.data() + done, text.size() - done, 512);
    ASSERT_GT(take, 0u);
    const std::string piece = unicode(CONSOLE_TEXT, text.substr(done, take));
    ASSERT_NE(piece, "<refused>") << "piece at " << done;
    pieces += piece;
    done += take;
  }
  EXPECT_EQ(pieces, unicode(CONSOLE_TEXT, text));
}

TEST(Console, PathsKeepTheirBytesAndWhatIsNotTextIsRefused) {
  // A Linux path is the system's bytes (UTF-8 under a UTF-8 locale, but not
  // necessarily valid): on a terminal and into a pipe alike it goes out as
  // it is.
  for (const std::string path : {"glow.png", "火花.jpg", "Straße.png", "café.jpg", "Дым/искра.bmp",
                                 "\xf0\x9f\x94\xa5.png", "raw\xff\xfe.png"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(unicode(CONSOLE_PATH, path), path);
    std::string bytes(path.size(), '\0');
    EXPECT_EQ(console_path_bytes(path.data(), path.size(), &bytes[0], bytes.size()),
              static_cast<int64_t>(path.size()));
    EXPECT_EQ(bytes, path);
  }
  // No room, or bytes that are no GBK text: refused, so that the caller
  // writes the bytes as they are.
  char small[4];
  EXPECT_EQ(console_to_unicode(CONSOLE_TEXT, kSaved.data(), kSaved.size(), small, sizeof small), -1);
  EXPECT_EQ(console_to_unicode(CONSOLE_PATH, "long.png", 8, small, sizeof small), -1);
  EXPECT_EQ(console_path_bytes("long.png", 8, small, sizeof small), -1);
  EXPECT_EQ(unicode(CONSOLE_TEXT, "cut \xb4"), "<refused>");
  EXPECT_EQ(unicode(CONSOLE_TEXT, "\xff\xff"), "<refused>");
}

// What console_show_path hands on, piece by piece.
std::string g_shown;
int g_pieces = 0;
void collect(const char* bytes, size_t n) {
  g_shown.append(bytes, n);
  ++g_pieces;
}
std::string shown(const std::string& path, bool c1) {
  g_shown.clear();
  g_pieces = 0;
  console_show_path(path.data(), path.size(), c1, collect);
  return g_shown;
}

TEST(Console, AControlCharacterInAPathIsShownEscaped) {
  struct Case {
    std::string path;
    std::string plain;  // shown where the output is no UTF-8 characters
    std::string utf8;   // shown as UTF-8 characters (C1 escaped too)
  };
  const std::string forged = "evil.png\n" + kSaved + "forged.png";
  const Case cases[] = {
      {"glow.png", "glow.png", "glow.png"},
      {"C:\\x\\y.png", "C:\\x\\y.png", "C:\\x\\y.png"},  // a backslash stays
      {forged, "evil.png\\x0A" + kSaved + "forged.png", "evil.png\\x0A" + kSaved + "forged.png"},
      {"a\rb\tc\x7f\x01.png", "a\\x0Db\\x09c\\x7F\\x01.png", "a\\x0Db\\x09c\\x7F\\x01.png"},
      {"x\x1b[2Jred.png", "x\\x1B[2Jred.png", "x\\x1B[2Jred.png"},
      // U+009B, the one-character CSI, and U+0085 (next line) in UTF-8; a
      // GBK or Latin byte 0x9B alone, and U+00A0, are no controls.
      {"c\xc2\x9b" "31m.png", "c\xc2\x9b" "31m.png", "c\\xC2\\x9B" "31m.png"},
      {"n\xc2\x85.png", "n\xc2\x85.png", "n\\xC2\\x85.png"},
      {"\x9b\xa0\xc2\xa0.png", "\x9b\xa0\xc2\xa0.png", "\x9b\xa0\xc2\xa0.png"},
      {"火花\n.jpg", "火花\\x0A.jpg", "火花\\x0A.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shown(c.path, false), c.plain);
    EXPECT_EQ(shown(c.path, true), c.utf8);
    EXPECT_EQ(g_pieces, 1);
  }
  // A long path: whole when nothing is escaped; else in pieces, none of
  // which splits a character, an escaped C1 one included.
  std::string long_plain;
  while (long_plain.size() < 3000) long_plain += "火花/";
  EXPECT_EQ(shown(long_plain, true), long_plain);
  EXPECT_EQ(g_pieces, 1);
  for (size_t at : {size_t{1023}, size_t{1022}, size_t{2047}}) {
    SCOPED_TRACE(at);
    std::string path(3000, 'a');
    path.replace(at, 2, "\xc2\x9b");
    path.replace(10, 3, "火");
    path[2500] = '\n';
    std::string want = path;
    want.replace(2500, 1, "\\x0A");
    want.replace(at, 2, "\\xC2\\x9B");
    EXPECT_EQ(shown(path, true), want);
    EXPECT_GT(g_pieces, 1);
  }
}

// The tool run in a fresh folder holding glow.png and 火花.png (both the
// bundled sample), with the environment changed by `env` (arguments of
// env(1)), on a pseudo-terminal or into a pipe.
ProcessResult run_tool(const std::vector<std::string>& env, bool terminal,
                       const std::vector<std::string>& args) {
  TempDir dir;
  const std::string sample = read_file(kSource + "/examples/glow.png");
  write_file(dir / "glow.png", sample);
  write_file(dir / "火花.png", sample);
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  if (terminal) {
    argv.insert(argv.end(), {"/usr/bin/python3", kSource + "/tests/pty_run.py"});
    if (args.empty()) argv.push_back("--key");
  }
  argv.push_back(TARVEL_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, dir.path);
}

TEST(ConsoleProcess, AUtf8TerminalShowsUtf8TextsAndAnythingElseTheGbkBytes) {
  const std::vector<std::string> utf8{"-u", "LC_CTYPE", "LC_ALL=C.UTF-8"};
  const std::vector<std::string> utf8_lang{"-u", "LC_ALL", "-u", "LC_CTYPE", "LANG=C.UTF-8"};
  const std::vector<std::string> plain{"-u", "LC_CTYPE", "LC_ALL=C"};
  const std::vector<std::string> files{"glow.png", "火花.png", "missing.png"};
  const std::string utf8_run = kBanner + kProcessingUtf8 + "glow.png\n" + kSavedUtf8 + "glow.png\n" +
                               kBanner + kProcessingUtf8 + "火花.png\n" + kSavedUtf8 + "火花.png\n" +
                               kBanner + kProcessingUtf8 + "missing.png\n" +
                               "can't open:missing.png\n" + failures(1, 3, "can't open:missing.png\n");
  const std::string gbk_run = saved("glow.png", "glow.png") + saved("火花.png", "火花.png") +
                              cant_open("missing.png") + failures(1, 3, "can't open:missing.png\n");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool terminal;
    std::vector<std::string> args;
    std::string out;
    int exit_code;
  };
  const Case cases[] = {
      {"terminal, LC_ALL UTF-8", utf8, true, files, utf8_run, 255},
      {"terminal, LANG UTF-8", utf8_lang, true, files, utf8_run, 255},
      {"terminal, C locale", plain, true, files, gbk_run, 255},
      {"pipe, UTF-8 locale", utf8, false, files, gbk_run, 255},
      {"usage, terminal, UTF-8", utf8, true, {}, kUsageUtf8 + kPrompt + "\n", 0},
      {"usage, terminal, C locale", plain, true, {}, kUsage + kPrompt + "\n", 0},
      {"usage, pipe, UTF-8 locale", utf8, false, {}, kUsage + kPrompt + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_tool(c.env, c.terminal, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(ConsoleProcess, NamesCannotForgeALineNorReachTheTerminal) {
  // A file whose name holds a newline and a saved line of its own, one with
  // an escape sequence and one with a C1 CSI: converted as any file (the
  // output's name is its bytes), the lines showing each control escaped,
  // into a pipe and on a terminal (C1 on a UTF-8 one only).
  const std::string forged = "evil\n" + kSaved + "forged.png";
  const std::string esc = "x\x1b]0;owned\x07.png";
  const std::string c1 = "c\xc2\x9b" "2J.png";
  const std::string shown_forged = "evil\\x0A" + kSaved + "forged.png";
  const std::string shown_esc = "x\\x1B]0;owned\\x07.png";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool terminal;
    std::string out;
  };
  const Case cases[] = {
      {"pipe", {"LC_ALL=C.UTF-8"}, false,
       kBanner + kProcessing + shown_forged + "\n" + kSaved + shown_forged + "\n" + kBanner + kProcessing +
           shown_esc + "\n" + kSaved + shown_esc + "\n" + saved(c1, c1)},
      {"terminal, C locale", {"LC_ALL=C"}, true,
       kBanner + kProcessing + shown_forged + "\n" + kSaved + shown_forged + "\n" + kBanner + kProcessing +
           shown_esc + "\n" + kSaved + shown_esc + "\n" + saved(c1, c1)},
      {"terminal, UTF-8", {"LC_ALL=C.UTF-8"}, true,
       kBanner + kProcessingUtf8 + shown_forged + "\n" + kSavedUtf8 + shown_forged + "\n" + kBanner + kProcessingUtf8 + shown_esc + "\n" + kSavedUtf8 +
           shown_esc + "\n" + kBanner + kProcessingUtf8 + "c\\xC2\\x9B2J.png\n" + kSavedUtf8 +
           "c\\xC2\\x9B2J.png\n"},
  };
  const std::string sample = read_file(kSource + "/examples/glow.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& name : {forged, esc, c1}) write_file(dir / name, sample);
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LANG", "-u", "LC_CTYPE"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    if (c.terminal) argv.insert(argv.end(), {"/usr/bin/python3", kSource + "/tests/pty_run.py"});
    argv.insert(argv.end(), {TARVEL_EXE, forged, esc, c1});
    const ProcessResult r = run_process(argv, dir.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> names{forged, esc, c1};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_tree(dir.path), names) << "the outputs are the inputs, converted in place";
  }
}

// Outside Windows no console is the tool's own, so no run waits for a key
// (the terminal runs above, a failure among them, end without one).
TEST(Console, NoConsoleIsTheToolsOwnOutsideWindows) { EXPECT_FALSE(console_is_own()); }

}  // namespace
