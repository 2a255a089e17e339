#include "text/utf8.h"

#include <gtest/gtest.h>

namespace text::utf8 {
namespace {

TEST(Utf8, DecodeAcceptsOnlyWellFormedCharacters) {
  struct Case {
    std::string_view in;
    std::size_t size;
    char32_t rune;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xef\xbf\xbd", 3, 0xFFFD},
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xed\xa0\x80", 0, 0},      // surrogate half
      {"\xe0\x80\x80", 0, 0},      // overlong
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},              // lone continuation
      {"\xff", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
    if (c.size) {
      EXPECT_EQ(d.rune, c.rune);
    }
  }
}

TEST(Utf8, CountCharsCountsEachIllFormedByteAsOne) {
  EXPECT_EQ(countChars(""), 0u);
  EXPECT_EQ(countChars("abc"), 3u);
  EXPECT_EQ(countChars("0123456789abcdefghij"), 20u);
  EXPECT_EQ(countChars("caf\xc3\xa9"), 4u);
  EXPECT_EQ(countChars("\xff\xfe"), 2u);
  EXPECT_EQ(countChars("\xed\xa0\x80"), 3u);  // an encoded surrogate half: three bytes
  EXPECT_EQ(countChars("a\xe2\x80"), 3u);     // cut short at the end
  // A character or an ill-formed byte after, inside and across runs of eight ASCII bytes.
  EXPECT_EQ(countChars("01234567\xc3\xa9"), 9u);
  EXPECT_EQ(countChars("0123\xe2\x80\xa8"
                       "456789abcdef"),
            17u);
  EXPECT_EQ(countChars("0123456\xf0\x9f\x98\x80"
                       "789abcdef"),
            17u);
  EXPECT_EQ(countChars("01234567\x80\x80\x80\x80\x80\x80\x80\x80"
                       "01234567"),
            24u);
  EXPECT_EQ(countChars("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                       "0123456789"),
            14u);
}

TEST(Utf8, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  token \r\n"), "token");
  EXPECT_EQ(trimSpace("\xc2\x85\xc2\xa0tok en\xe3\x80\x80\xe2\x80\x8a"), "tok en");
  EXPECT_EQ(trimSpace("\t\v\f"), "");
  EXPECT_EQ(trimSpace(""), "");
  // U+200B (zero width space) is not White_Space; ill-formed bytes stop the trim.
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace(" \xa0"), "\xa0");  // a lone 0xA0 byte is not U+00A0
}

// The trailing end is found by stepping back from the last byte to the start of its character,
// over at most three continuation bytes: right after the first byte, after an ill-formed byte
// or another multi-byte character, and for pieces of a space that are no space.
TEST(Utf8, TrimSpaceStepsBackToTheStartOfTheLastCharacter) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"x\xe3\x80\x80", "x"},                      // U+3000 right after the first character
      {"\xff\xe2\x80\x8a", "\xff"},                // U+200A after an ill-formed byte
      {"\xc3\xa9\xe2\x80\xaf", "\xc3\xa9"},        // U+202F after a two-byte character
      {"x\xc2\xa0\xc2\x85", "x"},                  // two-byte spaces
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},  // U+3000 and a stray continuation byte
      {"x\x80\x80", "x\x80\x80"},                  // the end of a space without its first byte
      {"x\xe3\x80", "x\xe3\x80"},                  // the start of a space cut short
      {"x\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80"},  // a four-byte character that is no space
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(Utf8, AppendRuneWritesTheShortestForm) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  const Case cases[] = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x110000, ""},  // no character
  };
  for (const Case& c : cases) {
    std::string out = "<";
    appendRune(out, c.rune);
    EXPECT_EQ(out, "<" + std::string(c.want)) << std::hex << static_cast<unsigned>(c.rune);
  }
}

TEST(Utf8, ToLower) {
  EXPECT_EQ(toLower("LIST"), "list");
  EXPECT_EQ(toLower("\xc3\x89t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
}

}  // namespace
}  // namespace text::utf8
