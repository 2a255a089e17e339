/*
 * Checks the ASCII helpers with tables: each row holds an input and its expected result, and a
 * loop compares the two, streaming the input so that a failure names its row. Many rows sit just
 * outside the letter and digit ranges, where a comparison off by one would show.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace text::ascii {
namespace {

// Only the 26 letters change case: the bytes next to them ('@' '[' '`' '{'), digits and
// bytes above 0x7F stay as they are.
TEST(Ascii, CaseOfTheLettersOnly) {
  struct Case {
    char c, lower, upper;
  };
  const Case cases[] = {{'A', 'a', 'A'},    {'Z', 'z', 'Z'},          {'a', 'a', 'A'},
                        {'z', 'z', 'Z'},    {'@', '@', '@'},          {'[', '[', '['},
                        {'`', '`', '`'},    {'{', '{', '{'},          {'0', '0', '0'},
                        {'\0', '\0', '\0'}, {'\xc9', '\xc9', '\xc9'}, {'\xe9', '\xe9', '\xe9'}};
  for (const Case& c : cases) {
    EXPECT_EQ(toLower(c.c), c.lower) << c.c;
    EXPECT_EQ(toUpper(c.c), c.upper) << c.c;
  }
  EXPECT_EQ(toUpper("Normal, wal2 \xc3\xa9"), "NORMAL, WAL2 \xc3\xa9");
  EXPECT_EQ(lowerFirst("No such file or directory"), "no such file or directory");
  EXPECT_EQ(lowerFirst("[x"), "[x");
  EXPECT_EQ(lowerFirst(""), "");
}

TEST(Ascii, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`', '[' and '{', 0xC9 and 0xE9 differ only in bit 0x20, as the two cases of a letter
  // do, so a comparison that merely masks that bit would call them equal. The last row needs its
  // explicit length 4: without it the view would end before the zero byte and equal "wal".
  const Case cases[] = {
      {"", "", true},           {"auto", "AUTO", true},
      {"SsHa1", "sshA1", true}, {"auto", "aut", false},
      {"@", "`", false},        {"[", "{", false},
      {"\xc9", "\xe9", false},  {"wal", std::string_view("wal\0", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Ascii, HexDigits) {
  EXPECT_STREQ(lowerHex, "0123456789abcdef");
  EXPECT_STREQ(upperHex, "0123456789ABCDEF");
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},   {'A', 10},
                        {'F', 15}, {'g', -1}, {'G', -1},  {'/', -1},   {':', -1},
                        {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  for (const Case& c : cases) EXPECT_EQ(hexValue(c.c), c.value) << c.c;
}

}  // namespace
}  // namespace text::ascii
