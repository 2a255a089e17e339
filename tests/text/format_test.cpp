#include "text/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text {
namespace {

TEST(Format, Verbs) {
  const Error err("database is locked");
  EXPECT_EQ(format("%s: %s", "Could not delete all invite tokens", err),
            "Could not delete all invite tokens: database is locked");
  EXPECT_EQ(format("%d|%d|%d", 0, -42, INT64_MIN), "0|-42|-9223372036854775808");
  EXPECT_EQ(format("%v and %w", "value", err), "value and database is locked");
  EXPECT_EQ(format("100%% of %s", "x"), "100% of x");
  EXPECT_EQ(format("no verbs"), "no verbs");
}

TEST(Format, ArgumentsAreNeverReadAsFormats) {
  EXPECT_EQ(format("%s: %s", "50%s %d", "%%"), "50%s %d: %%");
}

TEST(Format, MissingAndTrailing) {
  EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(format("ends with %"), "ends with %!(NOVERB)");
}

TEST(Format, WidthCountsUtf8Characters) {
  const std::string hash(44, 'H');
  EXPECT_EQ(format("%60s %s", hash, "eu us"), std::string(16, ' ') + hash + " eu us");
  const std::string longKey(61, 'k');
  EXPECT_EQ(format("%60s %s", longKey, "b"), longKey + " b");
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(format("%60s", accents), std::string(30, ' ') + accents);
  // An ill-formed byte counts as one character.
  EXPECT_EQ(format("%3s", "\xff"), "  \xff");
  EXPECT_EQ(format("%60s %s", "invite token (hashed)", "buckets"),
            std::string(39, ' ') + "invite token (hashed) buckets");
}

TEST(Format, RightAlignedGivesTheBytesOfAWidth) {
  const std::string hash(44, 'H');
  std::string out = "row: ";
  appendRightAligned(out, hash, 60);
  EXPECT_EQ(out, "row: " + std::string(16, ' ') + hash);
  out.clear();
  appendRightAligned(out, std::string(61, 'k'), 60);
  EXPECT_EQ(out, std::string(61, 'k'));
  out.clear();
  appendRightAligned(out, std::string(60, 'k'), 60);
  EXPECT_EQ(out, std::string(60, 'k'));
  out.clear();
  appendRightAligned(out, "\xc3\xa9\xff", 5);
  EXPECT_EQ(out, "   \xc3\xa9\xff");
  out.clear();
  appendRightAligned(out, "", 3);
  EXPECT_EQ(out, "   ");
  out.clear();
  appendRightAligned(out, "invite token (hashed)", 60);
  EXPECT_EQ(out, format("%60s", "invite token (hashed)"));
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
  EXPECT_EQ(quoteLetter('d'), "'d'");
  EXPECT_EQ(quoteLetter('\''), R"('\'')");
  EXPECT_EQ(quoteLetter('\\'), R"('\\')");
  EXPECT_EQ(quoteLetter('\n'), R"('\n')");
  EXPECT_EQ(quoteLetter('\x01'), R"('\x01')");
  EXPECT_EQ(quoteLetter('\xe9'), R"('\xe9')");
  EXPECT_EQ(format("unknown shorthand flag: %q in -%s", Arg::letter('x'), "xy"),
            "unknown shorthand flag: 'x' in -xy");
}

TEST(Quote, SharpListUsesBackquotesWhereTheyFit) {
  const std::vector<std::string> words{"nothing", "", "a`b", "tab\t", "nl\n"};
  EXPECT_EQ(format("Unknown help topic %#q", std::span<const std::string>(words)),
            "Unknown help topic [`nothing` `` \"a`b\" `tab\t` \"nl\\n\"]");
  EXPECT_EQ(format("%#q", std::span<const std::string>()), "[]");
}

}  // namespace
}  // namespace text
