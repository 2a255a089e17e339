/*
 * Checks the formatter and the quoting behind its %q verb by comparing whole output strings. Plain
 * verbs come first, then widths, then quoting of texts, single letters and lists. Errors, numbers,
 * flags, letters and spans of strings all go through the same format call, so the tests also fix
 * how each kind of argument reacts to a verb. Broken formats are expected to leave a marker in the
 * output.
 */
#include "text/format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace text {
namespace {

TEST(Format, Verbs) {
  const Error err("database is locked");
  struct Case {
    std::string got, want;
  };
  // INT64_MIN is here because its magnitude does not fit in a signed 64-bit integer, so negating
  // it before writing the digits would overflow.
  const Case cases[] = {
      {format("%s: %s", "Could not delete all invite tokens", err),
       "Could not delete all invite tokens: database is locked"},
      {format("%d|%d|%d", 0, -42, INT64_MIN), "0|-42|-9223372036854775808"},
      {format("%s %v", 7, std::size_t{18}), "7 18"},
      {format("%v and %w", "value", err), "value and database is locked"},
      {format("%s %v", true, false), "true false"},
      {format("100%% of %s", "x"), "100% of x"},
      {format("no verbs"), "no verbs"},
      // Arguments are never read as formats.
      {format("%s: %s", "50%s %d", "%%"), "50%s %d: %%"},
      {format("%s and %s", "one"), "one and %!s(MISSING)"},
      {format("ends with %"), "ends with %!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// "%<width>s" and appendRightAligned give the same bytes: the text right-aligned in `width`
// characters, counted in UTF-8 characters (an ill-formed byte counts as one), never cut.
TEST(Format, WidthRightAlignsCountingUtf8Characters) {
  const std::string hash = "GnZ0607njffhrEOak8P6jjyUV4TU3sn9jjARc4svHWI=";
  const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    std::string in;
    std::size_t width;
    std::string want;
  };
  // Padding is the width less the character count: the hash has 44 characters, so width 60 gives
  // 16 spaces. The accents are 5 characters in 10 bytes, so width 8 gives 3 spaces, where counting
  // bytes would give none.
  const Case cases[] = {
      {hash, 60, "                " + hash},
      {"invite token (hashed)", 60, "                                       invite token (hashed)"},
      {std::string(60, 'k'), 60, std::string(60, 'k')},
      {std::string(61, 'k'), 60, std::string(61, 'k')},
      {accents, 8, "   " + accents},
      {"\xff", 3, "  \xff"},
      {"\xc3\xa9\xff", 5, "   \xc3\xa9\xff"},
      {"", 3, "   "},
      {"ab", 0, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " in " + std::to_string(c.width));
    // The bar after the verb shows that no padding follows the text. Width 0 builds "%0s|", which
    // must add nothing.
    EXPECT_EQ(format("%" + std::to_string(c.width) + "s|", c.in), c.want + "|");
    // The text already in the string must stay and must not count towards the width: an empty
    // input at width 3 still adds three spaces.
    std::string out = "row: ";
    appendRightAligned(out, c.in, c.width);
    EXPECT_EQ(out, "row: " + c.want);
  }
  // The row of a list: the width applies to its own argument only.
  EXPECT_EQ(format("%60s %s", hash, "eu us"), "                " + hash + " eu us");
}

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"north", R"("north")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate half
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // a letter stays
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space: not printable
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},               // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol
      {"\xe2\x82\xac 1", "\"\xe2\x82\xac 1\""},      // euro sign and a space
      {"\xcc\x81", "\"\xcc\x81\""},                  // combining mark
      // U+1FAE8 was added in Unicode 15.0: printable there.
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(format("bucket %q", "north"), "bucket \"north\"");
}

TEST(Quote, Letters) {
  // A letter is a single byte, so 0xE9 is escaped as a byte and not shown as U+00E9.
  const std::pair<char, std::string_view> cases[] = {
      {'d', "'d'"},          {'\'', R"('\'')"},     {'\\', R"('\\')"},     {'\n', R"('\n')"},
      {'\x01', R"('\x01')"}, {'\x7f', R"('\x7f')"}, {'\xe9', R"('\xe9')"}, {' ', "' '"},
  };
  for (const auto& [letter, want] : cases) EXPECT_EQ(format("%q", Arg::letter(letter)), want);
  EXPECT_EQ(format("unknown shorthand flag: %q in -%s", Arg::letter('x'), "xy"),
            "unknown shorthand flag: 'x' in -xy");
  EXPECT_EQ(format("%s|%v", Arg::letter('x'), Arg::letter('\n')), "x|\n");
}

TEST(Quote, SharpListUsesBackquotesWhereTheyFit) {
  // Text between backquotes has no escapes, so an item holding a backquote or a line feed falls
  // back to the double-quoted form, while a tab fits as it is.
  const std::vector<std::string> words{"nothing", "", "a`b", "tab\t", "nl\n"};
  EXPECT_EQ(format("Unknown help topic %#q", std::span<const std::string>(words)),
            "Unknown help topic [`nothing` `` \"a`b\" `tab\t` \"nl\\n\"]");
  EXPECT_EQ(format("%#q", std::span<const std::string>()), "[]");
}

}  // namespace
}  // namespace text
