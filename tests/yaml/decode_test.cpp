#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/yaml.h"

namespace yaml {
namespace {

// A record of two text fields and a flag, decoded from `input`.
struct Record {
  std::string name = "unset";
  std::string note = "unset";
  bool on = true;
  text::Error err;
};

Record decode(std::string_view input) {
  Record r;
  const Field fields[] = {{"name", r.name}, {"note", r.note}, {"on", r.on}};
  r.err = decodeMapping(input, fields, "pkg.Record");
  return r;
}

// What a bool field makes of the plain scalar `value`: "true"/"false", or the tag named by
// the mismatch ("int", "timestamp", ...).
std::string boolOrTag(std::string_view value) {
  const Record r = decode("on: " + std::string(value) + "\n");
  if (!r.err) return r.on ? "true" : "false";
  const std::string& m = r.err.text();
  const std::string lead = "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!";
  if (!m.starts_with(lead)) return "error: " + m;
  return m.substr(lead.size(), m.find(' ', lead.size()) - lead.size());
}

// Values grouped by what a bool field makes of them.
struct Group {
  const char* want;
  std::vector<std::string_view> values;
};

void expectGroups(std::span<const Group> groups) {
  for (const Group& g : groups)
    for (std::string_view v : g.values) EXPECT_EQ(boolOrTag(v), g.want) << "value: " << v;
}

TEST(Resolve, PlainScalarsGetTheirYaml11Tags) {
  const Group groups[] = {
      {"true", {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}},
      {"false",
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF",
        // a null gives false
        "~", "null", "Null", "NULL", ""}},
      {"int",
       {"0", "-0", "+12", "1_000", "012", "0_7", "0x1F", "-0xff_ff", "0b1010", "+0b1_0", "1:20",
        "190:20:30", "-1:05", "99999999999999999999999"}},
      {"float",
       {"1.0", "-1.5", "1.", ".5", "+.5", "1_0.0_1", "1.0e+3", "6.8523015e-5", "1.E-3",
        "190:20:30.15", "1:20.", ".inf", "-.Inf", "+.INF", ".nan", ".NaN", ".NAN"}},
      {"timestamp",
       {"2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43.10Z",
        "2001-12-15 2:59:43.10", "2001-12-14 21:59:43.10 -5", "2002-1-1T1:00:00",
        "2001-12-14T21:59:43 Z", "2001-12-14T21:59:43+01"}},
      {"str",
       {// almost booleans or nulls
        "yES", "tRUE", "oN", "nULL", "nil", "yess", "~~",
        // almost integers
        "08", "0x", "0xG", "0b2", "0b", "1:60", "1::2", "0:30", "1:2:3x", "1:123", "_1", "--", "+",
        "12a", "1e3", "1E+3",
        // almost floats
        ".", "-.", "1.0e3", "1.0e+", "1.2.3", ".e+3", "-.nan", ".Nan", ".infinity",
        // almost timestamps
        "2001-1-14", "2001-12-14T", "2001-12-14T21:59", "2001-12-14T21:59:43+",
        "2001-12-14T21:59:43+01:0", "2001-12-14T21:59:43X", "01-12-14",
        // anything else
        "hello world", "-dash", "tarnvexintro"}},
  };
  expectGroups(groups);
}

TEST(Resolve, ExplicitTagsAndQuotingDecideTheTag) {
  const Group groups[] = {
      {"str", {"\"true\"", "'yes'", "! yes", "!!str yes", "|\n  yes", ">\n  no"}},
      {"true", {"!!bool yes", "!<tag:yaml.org,2002:bool> on"}},
      {"false", {"!!bool \"off\"", "!!null", "!!null x"}},
      {"bool", {"!!bool 1"}},
      {"int", {"!!int 1", "!!int abc"}},
      {"float", {"!!float 1"}},
      {"timestamp", {"!!timestamp 1"}},
  };
  expectGroups(groups);
}

TEST(Decode, TextFieldsTakeAnyScalarsTextAndNullsGiveEmpty) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"name: 0123456789", "0123456789"},
      {"name: 1_000", "1_000"},
      {"name: 0x1F", "0x1F"},
      {"name: 2001-12-14", "2001-12-14"},
      {"name: yes", "yes"},
      {"name: .inf", ".inf"},
      {"name: !!int 12", "12"},
      {"name: !!bool off", "off"},
      {"name: !custom x y", "x y"},
      {"name: \"a\\tb\\u00e9\"", "a\tb\xc3\xa9"},
      {"name: 'it''s'", "it's"},
      {"name: \"~\"", "~"},
      {"name: ''", ""},
      {"name: |\n  one\n  two\n", "one\ntwo\n"},
      {"name: >-\n  one\n  two\n", "one two"},
      {"name: a\n  b", "a b"},
      {"name:", ""},
      {"name: ~", ""},
      {"name: null", ""},
      {"name: Null", ""},
      {"name: NULL", ""},
      {"name: !!null", ""},
  };
  for (const Case& c : cases) {
    const Record r = decode(c.input);
    ASSERT_FALSE(r.err) << c.input << ": " << r.err.text();
    EXPECT_EQ(r.name, c.want) << c.input;
  }
}

TEST(Decode, KeysMatchExactlyAndTheLaterOfTwoWins) {
  const Record r = decode(
      "Name: upper\n"
      "NAME: caps\n"
      "other: [1, {x: y}]\n"
      "name: first\n"
      "~: null key\n"
      "? [a, b]\n"
      ": complex key\n"
      "name: second\n"
      "on: no\n");
  // The complex key is unknown like the others.
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "second");
  EXPECT_FALSE(r.on);

  const Record ok = decode("Name: upper\nother: [1, {x: y}]\nname: first\nname: second\n");
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.name, "second");
  EXPECT_EQ(ok.note, "unset");  // missing keys leave their fields alone
  EXPECT_TRUE(ok.on);

  const Record reset = decode("name: first\nname:\non: yes\non: ~\n");
  ASSERT_FALSE(reset.err) << reset.err.text();
  EXPECT_EQ(reset.name, "");
  EXPECT_FALSE(reset.on);
}

// A sequence or a mapping as a key names no field: it is skipped with its value, whatever
// that value is, as any unknown key is; what is anchored inside it may still be used.
TEST(Decode, KeysThatAreCollectionsAreIgnored) {
  struct Case {
    const char* input;
    const char* name;
  };
  const Case cases[] = {
      {"[a]: x\nname: n\n", "n"},
      {"? [a, b]\n: x\nname: n\n", "n"},
      {"{a: 1}: x\nname: n\n", "n"},
      {"? {a: [1, 2]}\n: {on: 5}\nname: n\n", "n"},
      {"? [a]\nname: n\n", "n"},
      {"[on]: 1\n[name]: [v]\nname: n\n", "n"},
      {"l: &l [1]\n*l : x\nname: n\n", "n"},
      {"[a, &s inside]: x\nname: *s\n", "inside"},
      {"!!set {a}: x\nname: n\n", "n"},
      {"b: &b {[k]: v, name: m}\n<<: *b\n", "m"},
      {"[name]: x\n", "unset"},
  };
  for (const Case& c : cases) {
    const Record r = decode(c.input);
    ASSERT_FALSE(r.err) << c.input << ": " << r.err.text();
    EXPECT_EQ(r.name, c.name) << c.input;
    EXPECT_EQ(r.note, "unset") << c.input;
    EXPECT_TRUE(r.on) << c.input;
  }
}

TEST(Decode, EmptyAndNullDocumentsDecodeToNothing) {
  for (const char* input :
       {"", "\n\n", "# only\n  # comments\n", "---\n", "--- ~\n", "null", "\xef\xbb\xbf"}) {
    const Record r = decode(input);
    EXPECT_FALSE(r.err) << testing::PrintToString(input) << ": " << r.err.text();
    EXPECT_EQ(r.name, "unset");
    EXPECT_TRUE(r.on);
  }
}

TEST(Decode, OnlyTheFirstDocumentIsRead) {
  const Record r = decode("name: one\n---\nname: two\n--- [\n");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "one");
  const Record r2 = decode("--- \nname: one\n...\n--- : : [ {\n");
  ASSERT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(r2.name, "one");
  // A mismatch in a later document is not reported either.
  EXPECT_FALSE(decode("name: one\n---\non: 5\n").err);
}

TEST(Decode, MismatchesAreCollectedInFileOrder) {
  const Record r = decode(
      "on: 1\n"
      "name: [a]\n"
      "note:\n"
      "  k: v\n"
      "on: \"true\"\n"
      "on: 12345678901\n"
      "on: 1234567890\n"
      "on: 2001-12-14\n"
      "on: !!str\n"
      "on: !custom yes\n"
      "on: !!set {a}\n"
      "name: ok\n");
  EXPECT_EQ(r.err.text(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!int `1` into bool\n"
            "  line 2: cannot unmarshal !!seq into string\n"
            "  line 4: cannot unmarshal !!map into string\n"
            "  line 5: cannot unmarshal !!str `true` into bool\n"
            "  line 6: cannot unmarshal !!int `1234567...` into bool\n"
            "  line 7: cannot unmarshal !!int `1234567890` into bool\n"
            "  line 8: cannot unmarshal !!timestamp `2001-12-14` into bool\n"
            "  line 9: cannot unmarshal !!str `` into bool\n"
            "  line 10: cannot unmarshal !custom `yes` into bool\n"
            "  line 11: cannot unmarshal !!set into bool");
  // Nothing was written, not even the fields that decoded.
  EXPECT_EQ(r.name, "unset");
  EXPECT_TRUE(r.on);
}

TEST(Decode, TheValueIsCutByBytes) {
  // Multi-byte characters are cut like any other bytes.
  const Record r = decode("on: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz\n");
  EXPECT_EQ(r.err.text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9"
            "\xc3...` into bool");
}

TEST(Decode, ATopLevelThatIsNoMappingIsAMismatchAgainstTheType) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"- a\n- b\n", "line 1: cannot unmarshal !!seq into pkg.Record"},
      {"# c\n\n[a]\n", "line 3: cannot unmarshal !!seq into pkg.Record"},
      {"hello\n", "line 1: cannot unmarshal !!str `hello` into pkg.Record"},
      {"12\n", "line 1: cannot unmarshal !!int `12` into pkg.Record"},
      {"--- yes\n", "line 1: cannot unmarshal !!bool `yes` into pkg.Record"},
      {"\"a long quoted text\"", "line 1: cannot unmarshal !!str `a long ...` into pkg.Record"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode(c.input).err.text(), std::string("yaml: unmarshal errors:\n  ") + c.want)
        << c.input;
  // A tagged mapping is still a mapping.
  const Record r = decode("!!map {name: x}");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "x");
}

TEST(Decode, AliasesOfScalarsResolveAndOfCollectionsMismatch) {
  const Record r = decode(
      "base: &b hello\n"
      "flag: &f yes\n"
      "list: &l [1, 2]\n"
      "keyname: &k note\n"
      "name: *b\n"
      "on: *f\n"
      "*k : *b\n");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "hello");
  EXPECT_EQ(r.note, "hello");
  EXPECT_TRUE(r.on);

  // An alias carries its anchor's tag and text; the line is where the alias stands.
  const Record bad = decode(
      "a: &n 12\n"
      "b: &q \"yes\"\n"
      "c: &l [1, 2]\n"
      "d: &m {x: 1}\n"
      "on: *n\n"
      "on: *q\n"
      "name: *l\n"
      "on: *m\n"
      "*l : x\n");
  // The alias of a collection as a key (line 9) names no field: it is skipped.
  EXPECT_EQ(bad.err.text(),
            "yaml: unmarshal errors:\n"
            "  line 5: cannot unmarshal !!int `12` into bool\n"
            "  line 6: cannot unmarshal !!str `yes` into bool\n"
            "  line 7: cannot unmarshal !!seq into string\n"
            "  line 8: cannot unmarshal !!map into bool");

  // A later anchor of the same name replaces the earlier one from there on.
  const Record again = decode("a: &x one\nname: *x\nb: &x two\nnote: *x\n");
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(again.name, "one");
  EXPECT_EQ(again.note, "two");
}

TEST(Decode, MergeKeysBringInTheKeysTheMappingDoesNotSet) {
  struct Case {
    const char* input;
    const char* name;
    const char* note;
    bool on;
  };
  const Case cases[] = {
      {"b: &b {name: x, note: y, on: no}\n<<: *b\n", "x", "y", false},
      // The mapping's own keys win, before or after the merge key.
      {"b: &b {name: x, note: y}\nname: own\n<<: *b\n", "own", "y", true},
      {"b: &b {name: x, note: y}\n<<: *b\nname: own\n", "own", "y", true},
      // ... and a merged value they replace is not decoded at all.
      {"b: &b {on: 1, name: x}\non: no\n<<: *b\n", "x", "unset", false},
      // Of several merged mappings, the first that has a key wins.
      {"a: &a {name: a}\nb: &b {name: b, note: b}\n<<: [*a, *b]\n", "a", "b", true},
      {"<<: {name: x}\n", "x", "unset", true},
      {"<<: [{name: x}, {name: y, note: z}]\n", "x", "z", true},
      {"l: &l [{name: x}, {note: y}]\n<<: *l\n", "x", "y", true},
      // A merged mapping brings what it merges itself, and a merged null empties a field.
      {"a: &a {name: a, note: a}\nb: &b {<<: *a, name: b}\n<<: *b\n", "b", "a", true},
      {"b: &b {name: ~, note: x}\nname: y\n<<: *b\n", "y", "x", true},
      {"b: &b {name: ~, note: x}\n<<: *b\n", "", "x", true},
      // Of two merge keys, the later wins where both have a key, as a key given twice does.
      {"a: &a {name: a, note: a}\nb: &b {name: b}\n<<: *a\n<<: *b\n", "b", "a", true},
      // A mapping merged from inside itself merges nothing.
      {"a: &a {name: x, <<: *a}\n<<: *a\n", "x", "unset", true},
      // Only a plain "<<", or one tagged !!merge, is the merge key; any other is a key like
      // any other, and unknown.
      {"b: &b {name: x}\n!!merge <<: *b\n", "x", "unset", true},
      {"b: &b {name: x}\n!!merge '<<': *b\n", "x", "unset", true},
      {"b: &b {name: x}\n\"<<\": *b\n", "unset", "unset", true},
      {"b: &b {name: x}\n'<<': *b\n", "unset", "unset", true},
      {"b: &b {name: x}\n! <<: *b\n", "unset", "unset", true},
      {"b: &b {name: x}\n<<<: *b\n", "unset", "unset", true},
      // Mismatches in a mapping nobody merges are not looked at, nor is a merge below the
      // top level.
      {"a: &a {on: 1, <<: x}\nother: {<<: *a, <<: 1}\nname: ok\n", "ok", "unset", true},
  };
  for (const Case& c : cases) {
    const Record r = decode(c.input);
    ASSERT_FALSE(r.err) << c.input << ": " << r.err.text();
    EXPECT_EQ(r.name, c.name) << c.input;
    EXPECT_EQ(r.note, c.note) << c.input;
    EXPECT_EQ(r.on, c.on) << c.input;
  }
}

TEST(Decode, MergedValuesAreTypeCheckedAndOnlyMappingsMerge) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"<<: x\n", "  line 1: cannot unmarshal !!str `x` into pkg.Record"},
      {"<<: \"\"\n", "  line 1: cannot unmarshal !!str `` into pkg.Record"},
      // A null is no mapping either, in every spelling, alone or in a sequence.
      {"<<: ~\n", "  line 1: cannot unmarshal !!null `~` into pkg.Record"},
      {"<<: null\nname: x\n", "  line 1: cannot unmarshal !!null `null` into pkg.Record"},
      {"<<: NULL\n", "  line 1: cannot unmarshal !!null `NULL` into pkg.Record"},
      {"<<: !!null\n", "  line 1: cannot unmarshal !!null `` into pkg.Record"},
      {"<<:\nname: x\n", "  line 1: cannot unmarshal !!null `` into pkg.Record"},
      {"name: x\n<<:", "  line 2: cannot unmarshal !!null `` into pkg.Record"},
      {"<<: [~]\n", "  line 1: cannot unmarshal !!null `~` into pkg.Record"},
      {"<<: [~, {note: y}]\n", "  line 1: cannot unmarshal !!null `~` into pkg.Record"},
      {"b: &b {name: x}\n<<: [*b, ~]\n", "  line 2: cannot unmarshal !!null `~` into pkg.Record"},
      {"n: &n ~\n<<: *n\n", "  line 2: cannot unmarshal !!null `~` into pkg.Record"},
      {"b: &b {<<: ~, name: x}\n<<: *b\n", "  line 1: cannot unmarshal !!null `~` into pkg.Record"},
      {"s: &s a long scalar\n\n<<: *s\n",
       "  line 3: cannot unmarshal !!str `a long ...` into pkg.Record"},
      {"a: &a {name: x}\n<<: [*a,\n  12]\n",
       "  line 3: cannot unmarshal !!int `12` into pkg.Record"},
      {"<<: [[{name: x}]]\n", "  line 1: cannot unmarshal !!seq into pkg.Record"},
      {"l: &l [{name: x}]\n<<: [*l]\n", "  line 2: cannot unmarshal !!seq into pkg.Record"},
      {"<<: !!str {name: x}\non: 2\n", "  line 2: cannot unmarshal !!int `2` into bool"},
      // A merged value is checked where it is written.
      {"b: &b\n  on: 1\n<<: *b\nname: x\n", "  line 2: cannot unmarshal !!int `1` into bool"},
      {"b: &b\n  note: [x]\n<<: [*b]\n", "  line 2: cannot unmarshal !!seq into string"},
      // Everything that decoding a merged mapping finds, once however often it is merged, in
      // file order with the rest.
      {"a: &a {on: 1, [k]: v, name: 'yes'}\n"
       "b: &b {<<: [*a, oops]}\n"
       "name: [x]\n"
       "<<: [*b, *a, *b, 5]\n"
       "note: {}\n",
       "  line 1: cannot unmarshal !!int `1` into bool\n"
       "  line 2: cannot unmarshal !!str `oops` into pkg.Record\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!int `5` into pkg.Record\n"
       "  line 5: cannot unmarshal !!map into string"},
  };
  for (const Case& c : cases) {
    const Record r = decode(c.input);
    EXPECT_EQ(r.err.text(), std::string("yaml: unmarshal errors:\n") + c.want) << c.input;
    EXPECT_EQ(r.name, "unset") << c.input;
  }
}

TEST(Decode, SyntaxErrorsNameTheLineAndTheParsersProblem) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"name: a: b\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"name: a\n note: b\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"name: a\n@x: b\n", "yaml: line 2: found character that cannot start any token"},
      {"name: a\nnote: b\n- c\nx: y\n", "yaml: line 3: did not find expected key"},
      {"name: [a, b\non: yes\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"name: \"open\n", "yaml: line 2: found unexpected end of stream"},
      {"name: *nowhere\n", "yaml: line 1: found undefined alias"},
      {"a: 1\nname: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {"a: 1\r\nb: 2\rname: \xc3(\n", "yaml: line 3: invalid trailing UTF-8 octet"},
      {"name: a\x01\n", "yaml: line 1: control characters are not allowed"},
      {"%YAML 2.0\n---\na: 1\n", "yaml: line 1: found incompatible YAML document"},
  };
  for (const Case& c : cases) {
    const Record r = decode(c.input);
    EXPECT_EQ(r.err.text(), c.want) << testing::PrintToString(c.input);
    EXPECT_EQ(r.name, "unset");
  }
}

TEST(Decode, ASyntaxErrorWinsOverMismatchesBeforeIt) {
  EXPECT_EQ(decode("on: 1\nname: [a]\nnote: x: y\n").err.text(),
            "yaml: line 3: mapping values are not allowed in this context");
}

TEST(Decode, NestingDeeperThanTheLimitIsRefused) {
  std::string ok = "other: ";
  for (int i = 1; i < maxDepth; ++i) ok += '[';
  ok += std::string(maxDepth - 1, ']') + "\nname: x\n";
  const Record r = decode(ok);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "x");

  // Far deeper than the limit, in flow and in block style: refused at the first level too
  // many, without reading the rest.
  const std::string flow = "other: " + std::string(1 << 20, '[');
  EXPECT_EQ(decode(flow).err.text(), "yaml: line 1: exceeded max depth of 64");
  std::string block;
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(decode(block).err.text(), "yaml: line 65: exceeded max depth of 64");
}

TEST(Decode, AliasBombsAreNeverExpanded) {
  // Each level holds its predecessor ten times: expanded, the last would hold 10^30 values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  EXPECT_FALSE(decode(bomb + "name: x\n").err);
  EXPECT_EQ(decode(bomb + "name: *a30\n").err.text(),
            "yaml: unmarshal errors:\n  line 32: cannot unmarshal !!seq into string");

  // Many uses of one long scalar share its text.
  std::string many = "big: &big " + std::string(1 << 20, 'z') + "\n";
  for (int i = 0; i < 20000; ++i) many += "name: *big\n";
  const Record r = decode(many);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name.size(), std::size_t{1} << 20);
}

TEST(Decode, MergeBombsAreNeverExpanded) {
  // Each level merges its predecessor ten times: expanded, the last would be merged 10^30
  // times, and so would the mismatch at the bottom.
  const auto bomb = [](const std::string& bottom) {
    std::string out = "a0: &a0 " + bottom + "\n";
    for (int i = 1; i <= 30; ++i) {
      const std::string prev = "*a" + std::to_string(i - 1);
      out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
      for (int j = 0; j < 10; ++j) out += (j ? ", " : "") + prev;
      out += "], k: v}\n";
    }
    return out + "<<: *a30\n";
  };
  const Record r = decode(bomb("{name: x, note: y}"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.note, "y");
  EXPECT_EQ(decode(bomb("{on: 1}")).err.text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool");
  EXPECT_EQ(decode(bomb("{<<: x}")).err.text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into pkg.Record");

  // Many merges of a mapping with a long scalar share its text.
  std::string many = "big: &big {name: " + std::string(1 << 20, 'z') + "}\n";
  for (int i = 0; i < 20000; ++i) many += "<<: *big\n";
  const Record shared = decode(many);
  ASSERT_FALSE(shared.err) << shared.err.text();
  EXPECT_EQ(shared.name.size(), std::size_t{1} << 20);
}

TEST(Decode, LargeFilesAndBinaryInput) {
  const std::string big(8 << 20, 'q');
  const Record r = decode("note: x\nname: " + big + "\n");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, big);

  const std::string binary(
      "\x7f"
      "ELF\x02\x01\x01\x00\x00\x00",
      10);
  EXPECT_EQ(decode(binary).err.text(), "yaml: line 1: control characters are not allowed");
}

TEST(Decode, Utf16InputIsReadByItsByteOrderMark) {
  // "\uFEFFname: x\n" in UTF-16LE.
  std::string utf16;
  for (char c : std::string_view("\xff\xfe")) utf16 += c;
  for (char c : std::string_view("name: x\n")) utf16.append({c, '\0'});
  const Record r = decode(utf16);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.name, "x");
  // Without UTF-8 bytes to count lines in, a reader problem comes without a line.
  EXPECT_EQ(decode(utf16 + std::string("\x00\xdc", 2)).err.text(),
            "yaml: unexpected low surrogate area");
}

}  // namespace
}  // namespace yaml
