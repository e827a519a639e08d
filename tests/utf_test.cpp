// The platform layer's UTF-8 <-> UTF-16 conversion of paths: every kind of
// character both ways, lone surrogates kept (Windows names may hold them),
// malformed UTF-8 refused rather than guessed at, and buffers that are one
// unit short refused rather than cut.
#include <string>

#include <gtest/gtest.h>

#include "sys/utf.h"

namespace {

std::u16string to16(const std::string& s) {
  const int64_t n = utf8_to_utf16(s.c_str(), nullptr, 0);
  if (n < 0) return u"<refused>";
  std::u16string out(size_t(n) + 1, u'\0');
  EXPECT_EQ(utf8_to_utf16(s.c_str(), &out[0], out.size()), n);
  out.resize(size_t(n));
  return out;
}

std::string to8(const std::u16string& s) {
  const int64_t n = utf16_to_utf8(s.c_str(), nullptr, 0);
  std::string out(size_t(n) + 1, '\0');
  EXPECT_EQ(utf16_to_utf8(s.c_str(), &out[0], out.size()), n);
  out.resize(size_t(n));
  return out;
}

TEST(Utf, EveryLengthOfCharacterBothWays) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  };
  const Case kCases[] = {
      {"", u""},
      {"a.jpg", u"a.jpg"},
      {"caf\xc3\xa9.jpg", u"caf\u00e9.jpg"},                        // two bytes
      {"\xd0\x98\xd1\x81\xd0\xba\xd1\x80\xd0\xb0", u"\u0418\u0441\u043a\u0440\u0430"},
      {"\xe7\x81\xab\xe8\x8a\xb1.png", u"\u706b\u82b1.png"},        // three bytes
      {"\xef\xbf\xbf", u"\uffff"},
      {"\xf0\x9f\x94\xa5.bmp", u"\U0001f525.bmp"},                  // four bytes: a pair
      {"\xf4\x8f\xbf\xbf", u"\U0010ffff"},
      {"\xed\xa0\xbd", std::u16string(1, char16_t(0xd83d))},        // lone high surrogate
      {"x\xed\xb4\xa5y", std::u16string{u'x', char16_t(0xdd25), u'y'}},  // lone low one
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(to16(c.utf8), c.utf16);
    EXPECT_EQ(to8(c.utf16), c.utf8);
    EXPECT_EQ(utf8_to_utf16(c.utf8, nullptr, 0), int64_t(c.utf16.size()));
  }
}

TEST(Utf, MalformedUtf8IsRefused) {
  for (const char* bad : {"\x80", "caf\xe9.jpg", "\xc3", "\xc3(", "\xc0\xaf", "\xe0\x80\xaf",
                          "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                          "\xff", "\xe7\x81"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(utf8_to_utf16(bad, nullptr, 0), -1);
    char16_t out[16];
    EXPECT_EQ(utf8_to_utf16(bad, out, 16), -1);
  }
}

TEST(Utf, AFormThatDoesNotFitIsRefusedNotCut) {
  // "火🔥": 1 + 2 units, 3 + 4 bytes; the terminator needs one more.
  const char* utf8 = "\xe7\x81\xab\xf0\x9f\x94\xa5";
  const std::u16string utf16 = u"\u706b\U0001f525";
  char16_t units[4];
  EXPECT_EQ(utf8_to_utf16(utf8, units, 4), 3);
  EXPECT_EQ(utf8_to_utf16(utf8, units, 3), -1);
  EXPECT_EQ(utf8_to_utf16(utf8, units, 2), -1);  // would split the pair
  char bytes[8];
  EXPECT_EQ(utf16_to_utf8(utf16.c_str(), bytes, 8), 7);
  EXPECT_EQ(std::string(bytes), utf8);
  EXPECT_EQ(utf16_to_utf8(utf16.c_str(), bytes, 7), -1);
  EXPECT_EQ(utf16_to_utf8(utf16.c_str(), bytes, 4), -1);
}

}  // namespace
