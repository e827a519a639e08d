// The Windows command line's split into arguments, as the C runtime's
// start-up reads it: quotes, backslashes before them, blanks inside quotes,
// the program's name read without escapes, and which arguments were typed
// beginning with a quote (those the start-up leaves unexpanded).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/command_line.h"

namespace {

struct Split {
  std::vector<std::u16string> args;
  std::vector<bool> quoted;
};

Split split(const std::u16string& line) {
  Split s;
  std::u16string out(line.size() + 1, u'#');
  CommandLineArg arg{};
  const char16_t* p = line.c_str();
  for (bool first = true; command_line_next(p, first, &out[0], &arg); first = false) {
    EXPECT_EQ(out[size_t(arg.length)], u'\0');
    s.args.emplace_back(out.c_str(), size_t(arg.length));
    s.quoted.push_back(arg.quoted);
    p = arg.rest;
  }
  return s;
}

TEST(CommandLine, SplitsAsTheRuntimeStartUp) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;  // after the program's name
    std::vector<bool> quoted;
  };
  const Case kCases[] = {
      {u"tarvel.exe", {}, {}},
      {u"tarvel.exe   \t ", {}, {}},
      {u"tarvel.exe a.png b.png", {u"a.png", u"b.png"}, {false, false}},
      {u"tarvel.exe *.png \"*.png\"", {u"*.png", u"*.png"}, {false, true}},
      {u"tarvel.exe \"my smoke.bmp\"\tx", {u"my smoke.bmp", u"x"}, {true, false}},
      // A quoted part inside an argument: it does not begin with a quote.
      {u"tarvel.exe sub\\\"my pics\"\\*.png", {u"sub\"my", u"pics\\*.png"}, {false, false}},
      {u"tarvel.exe C:\\\"My Pics\"\\*.png", {u"C:\"My", u"Pics\\*.png"}, {false, false}},
      {u"tarvel.exe C:\\My\" \"Pics\\*.png", {u"C:\\My Pics\\*.png"}, {false}},
      // The runtime's examples: backslashes count only before a quote.
      {u"tarvel.exe \"abc\" d e", {u"abc", u"d", u"e"}, {true, false, false}},
      {u"tarvel.exe a\\\\\\b d\"e f\"g h", {u"a\\\\\\b", u"de fg", u"h"}, {false, false, false}},
      {u"tarvel.exe a\\\\\\\"b c d", {u"a\\\"b", u"c", u"d"}, {false, false, false}},
      {u"tarvel.exe a\\\\\\\\\"b c\" d e", {u"a\\\\b c", u"d", u"e"}, {false, false, false}},
      // Two quotes in a quoted part: one quote, and the part ends.
      {u"tarvel.exe a\"b\"\" c d", {u"ab\"", u"c", u"d"}, {false, false, false}},
      {u"tarvel.exe \"a\"\"b c\"", {u"a\"b", u"c"}, {true, false}},
      {u"tarvel.exe \"\"\"x", {u"\"x"}, {true}},
      {u"tarvel.exe \"\" x", {u"", u"x"}, {true, false}},
      // An unclosed quote runs to the end; a trailing backslash stays.
      {u"tarvel.exe \"a b", {u"a b"}, {true}},
      {u"tarvel.exe a\\", {u"a\\"}, {false}},
      {u"tarvel.exe \u706b\u82b1.jpg \"Stra\u00dfe.png\"", {u"\u706b\u82b1.jpg", u"Stra\u00dfe.png"},
       {false, true}},
  };
  for (const Case& c : kCases) {
    const Split s = split(c.line);
    ASSERT_FALSE(s.args.empty());
    EXPECT_EQ(s.args[0], u"tarvel.exe");
    EXPECT_EQ(std::vector<std::u16string>(s.args.begin() + 1, s.args.end()), c.args)
        << std::string(c.line.begin(), c.line.end());
    EXPECT_EQ(std::vector<bool>(s.quoted.begin() + 1, s.quoted.end()), c.quoted)
        << std::string(c.line.begin(), c.line.end());
  }
}

TEST(CommandLine, TheProgramsNameTakesNoEscapes) {
  struct Case {
    std::u16string line;
    std::u16string name;
    bool quoted;
    std::vector<std::u16string> rest;
  };
  const Case kCases[] = {
      {u"\"C:\\Program Files\\t\\tarvel.exe\" a", u"C:\\Program Files\\t\\tarvel.exe", true, {u"a"}},
      {u"C:\\t\\tarvel.exe\\\" a", u"C:\\t\\tarvel.exe\\\"", false, {u"a"}},
      {u"\"C:\\t\\\"tarvel.exe a", u"C:\\t\\", true, {u"tarvel.exe", u"a"}},
      {u"\"unclosed name", u"unclosed name", true, {}},
      {u"", u"", false, {}},
  };
  for (const Case& c : kCases) {
    const Split s = split(c.line);
    ASSERT_FALSE(s.args.empty());
    EXPECT_EQ(s.args[0], c.name);
    EXPECT_EQ(s.quoted[0], c.quoted);
    EXPECT_EQ(std::vector<std::u16string>(s.args.begin() + 1, s.args.end()), c.rest);
  }
}

}  // namespace
