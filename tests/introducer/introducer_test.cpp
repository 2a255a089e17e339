/*
 * Follows a parameter file on its way to an invite code: decodeIntroducer turns YAML bytes into an
 * Introducer, validate checks the record, and InviteCodePrefix writes it as a URL with the token
 * at the end. The stages are independent: decoding accepts records that validate refuses, and the
 * URL is built without any check, so a caller that wants a valid code has to call validate itself.
 * Tables of cases pin each stage alone, down to the exact error texts and escapes, and the last
 * test runs all three over the example file.
 */
#include "introducer/introducer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace introducer {

// Field by field, so a failure names the field.
void PrintTo(const Introducer& r, std::ostream* os) {
  *os << "{Type=" << testing::PrintToString(r.type) << " Addr=" << testing::PrintToString(r.addr)
      << " Cert=" << testing::PrintToString(r.cert) << " FQDN=" << testing::PrintToString(r.fqdn)
      << " KCP=" << r.kcp << " Auth=" << testing::PrintToString(r.auth) << "}";
}
// Stands outside the unnamed namespace because the test macros find it through the namespace of
// Introducer. A new field has to be added here and in PrintTo, or a difference in it goes
// unnoticed.
bool operator==(const Introducer& a, const Introducer& b) {
  return a.type == b.type && a.addr == b.addr && a.cert == b.cert && a.fqdn == b.fqdn &&
         a.kcp == b.kcp && a.auth == b.auth;
}

namespace {

// Seventy bytes is the length validate accepts; the cases below show 69 and 71 refused.
const std::string cert70(70, 'C');

// A record that passes every rule.
Introducer valid() {
  // Values are matched to fields by position, and five of the six are strings, so two swapped ones
  // would still compile.
  return {"tarnvexintro", "203.0.113.7:8443", cert70, "intro.example.net", true, "dravonik_tok"};
}

TEST(DecodeIntroducer, ParameterFiles) {
  struct Case {
    std::string file;
    Introducer want;
  };
  // A repeated key takes its last value, a null leaves the field empty or false, and an alias
  // gives the text of its anchor. Only the document before "---" counts. Missing keys are no error
  // here, so an empty file decodes to an empty record.
  const Case cases[] = {
      {"type: tarnvexintro\naddr: 203.0.113.7:8443\ncert: abc\nfqdn: intro.example.net\n"
       "kcp: yes\nauth: tok\n",
       {"tarnvexintro", "203.0.113.7:8443", "abc", "intro.example.net", true, "tok"}},
      {"kcp: off\n", {"", "", "", "", false, ""}},
      {"kcp: TRUE\n", {"", "", "", "", true, ""}},
      {"kcp: ~\n", {"", "", "", "", false, ""}},
      {"type: x\n", {"x", "", "", "", false, ""}},
      // Keys are case-sensitive, unknown keys ignored.
      {"Type: tarnvexintro\nFQDN: a.b\nextra: [1, 2]\n", {}},
      {"type: a\ntype: b\nkcp: yes\nkcp: no\n", {"b", "", "", "", false, ""}},
      // Text fields keep what was typed, whatever YAML would make of it.
      {"cert: 0012345\naddr: 1:20\nfqdn: 2001-12-14\nauth: 1.0e+3\ntype: yes\n",
       {"yes", "1:20", "0012345", "2001-12-14", false, "1.0e+3"}},
      {"type: !!str 1\ncert: !!int 7\nkcp: !!bool on\n", {"1", "", "7", "", true, ""}},
      {"type:\naddr: ~\ncert: null\nfqdn: Null\nauth: NULL\n", {}},
      {"addr: '[::1]:443'\nfqdn: \"a.\"\n", {"", "[::1]:443", "", "a.", false, ""}},
      {"fqdn: &host intro.example.net\nauth: *host\n",
       {"", "", "", "intro.example.net", false, "intro.example.net"}},
      {"", {}},
      {"# only a comment\n\n   # and another\n", {}},
      {"type: first\n---\ntype: second\n", {"first", "", "", "", false, ""}},
  };
  for (const Case& c : cases) {
    const auto got = decodeIntroducer(c.file);
    // Leaves the test at the first file that fails to decode, since the next line reads the record
    // out of the result.
    ASSERT_TRUE(got) << c.file << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

TEST(DecodeIntroducer, Errors) {
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {"kcp: 1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"kcp: \"true\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"type: x\nkcp: 2001-12-14\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!timestamp `2001-12-14` into bool"},
      {"kcp: 12345678901\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1234567...` into bool"},
      {"cert: [a, b]\nkcp: 1.5\nfqdn:\n  x: y\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!float `1.5` into bool\n"
       "  line 4: cannot unmarshal !!map into string"},
      {"- type\n- addr\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "introducer.Introducer"},
      {"tarnvexintro\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
       "`tarnvex...` into introducer.Introducer"},
      {"type: tarnvexintro\naddr: a: b\n",
       "yaml: line 2: mapping values are not allowed in this context"},
      {"type: [tarnvexintro\n", "yaml: line 2: did not find expected ',' or ']'"},
  };
  for (const Case& c : cases) {
    const auto got = decodeIntroducer(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().text(), c.want) << c.file;
  }
}

TEST(Validate, RulesApplyInOrderAndStopAtTheFirst) {
  struct Case {
    const char* what;
    Introducer r;
    std::string want;  // empty: valid
  };
  // Changes a fresh copy of the valid record, so a case breaks only the rules its lambda touches
  // and the expected text can come from no other field.
  const auto with = [](auto change) {
    Introducer r = valid();
    change(r);
    return r;
  };
  // The address rule looks at colons alone: ":" and "host:port" pass with one, while none, or the
  // three in "[::1]:443", fail. The certificate is measured in bytes, so 34 letters and a two-byte
  // character give 36. A name needs a dot somewhere or must be exactly "localhost" in lower case.
  const Case cases[] = {
      {"valid", valid(), ""},
      {"empty type", with([](Introducer& r) { r.type = ""; }), "unknown type: "},
      {"other type", with([](Introducer& r) { r.type = "Tarnvexintro"; }),
       "unknown type: Tarnvexintro"},
      {"type checked first", Introducer{"x", "", "", "", false, ""}, "unknown type: x"},
      {"no colon", with([](Introducer& r) { r.addr = "203.0.113.7"; }),
       "expected address in format ipaddr:port"},
      {"ipv6", with([](Introducer& r) { r.addr = "[::1]:443"; }),
       "expected address in format ipaddr:port"},
      {"empty addr", with([](Introducer& r) { r.addr = ""; }),
       "expected address in format ipaddr:port"},
      {"colon alone", with([](Introducer& r) { r.addr = ":"; }), ""},
      {"port not digits", with([](Introducer& r) { r.addr = "host:port"; }), ""},
      {"addr before cert", with([](Introducer& r) {
         // Both fields are wrong here, and the address error alone is expected, which pins the
         // order of the two rules.
         r.addr = "x";
         r.cert = "";
       }),
       "expected address in format ipaddr:port"},
      {"cert 69", with([](Introducer& r) { r.cert.pop_back(); }), "wrong certificate len = 69"},
      {"cert 71", with([](Introducer& r) { r.cert += 'x'; }), "wrong certificate len = 71"},
      {"cert in bytes", with([](Introducer& r) { r.cert = std::string(34, 'x') + "\xc3\xa9"; }),
       "wrong certificate len = 36"},
      {"cert before fqdn", with([](Introducer& r) {
         r.cert = "";
         r.fqdn = "";
       }),
       "wrong certificate len = 0"},
      {"localhost", with([](Introducer& r) { r.fqdn = "localhost"; }), ""},
      {"LOCALHOST", with([](Introducer& r) { r.fqdn = "LOCALHOST"; }),
       "expected a FQDN, got: LOCALHOST"},
      {"trailing dot", with([](Introducer& r) { r.fqdn = "a."; }), ""},
      {"dot alone", with([](Introducer& r) { r.fqdn = "."; }), ""},
      {"empty fqdn", with([](Introducer& r) { r.fqdn = ""; }), "expected a FQDN, got: "},
      {"percent kept", with([](Introducer& r) { r.fqdn = "100%d"; }),
       "expected a FQDN, got: 100%d"},
  };
  // A passing record gives an error with empty text, so one comparison serves valid and invalid
  // cases alike.
  for (const Case& c : cases) EXPECT_EQ(c.r.validate().text(), c.want) << c.what;
}

TEST(Validate, AnEmptyAuthPassesAndChangesNothing) {
  Introducer r = valid();
  r.auth = "";
  // Kept to show that validate leaves the record as it was, rather than filling in the missing
  // token.
  const Introducer before = r;
  const text::Error err = r.validate();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r, before);
}

TEST(URL, FormAndEscaping) {
  struct Case {
    const char* what;
    Introducer r;
    std::string want;
  };
  // In cert, fqdn and auth a space becomes "+", letters, digits and "-._~" stay, and any other
  // byte becomes "%" and two upper-case hex digits, so the two bytes C3 A9 give "%C3%A9". Type and
  // addr go in unescaped, which is why "evil/?x=1:2" appears as typed. The length given with the
  // control bytes keeps the leading zero byte from ending the string.
  const Case cases[] = {
      {"plain",
       {"tarnvexintro", "203.0.113.7:8443", "abc", "intro.example.net", true, "tok"},
       "tarnvexintro://203.0.113.7:8443/?cert=abc&fqdn=intro.example.net&kcp=1&auth=tok"},
      {"base64 and reserved",
       {"tarnvexintro", "1.2.3.4:5", "a+b/c=", "x:y&z", false, "dravonik_Zm9v+/8=="},
       "tarnvexintro://1.2.3.4:5/?cert=a%2Bb%2Fc%3D&fqdn=x%3Ay%26z&kcp=0"
       "&auth=dravonik_Zm9v%2B%2F8%3D%3D"},
      {"space and percent",
       {"tarnvexintro", "h:1", "50% off", "a.b", false, "my prefix_x"},
       "tarnvexintro://h:1/?cert=50%25+off&fqdn=a.b&kcp=0&auth=my+prefix_x"},
      {"unreserved kept",
       {"tarnvexintro", "h:1", "AZaz09-._~", "a.b", false, "t"},
       "tarnvexintro://h:1/?cert=AZaz09-._~&fqdn=a.b&kcp=0&auth=t"},
      {"utf-8 bytes and controls",
       {"tarnvexintro", "h:1", "\xc3\xa9\xe2\x82\xac", "a.b", false, std::string("\0\x7f\xff", 3)},
       "tarnvexintro://h:1/?cert=%C3%A9%E2%82%AC&fqdn=a.b&kcp=0&auth=%00%7F%FF"},
      {"addr unescaped",
       {"tarnvexintro", "evil/?x=1:2", "c", "a.b", true, "t"},
       "tarnvexintro://evil/?x=1:2/?cert=c&fqdn=a.b&kcp=1&auth=t"},
      {"empty auth",
       {"tarnvexintro", "h:1", "c", "localhost", false, ""},
       "tarnvexintro://h:1/?cert=c&fqdn=localhost&kcp=0&auth="},
      {"everything empty", {}, ":///?cert=&fqdn=&kcp=0&auth="},
  };
  for (const Case& c : cases) {
    // Made once for a run's tokens, it gives the same bytes for each.
    const InviteCodePrefix prefix(c.r);
    EXPECT_EQ(prefix.url(c.r.auth), c.want) << c.what;
    // A second call would show anything the first had left behind in the prefix.
    EXPECT_EQ(prefix.url(c.r.auth), c.want) << c.what << ", again";
  }
}

TEST(URL, TheExampleParameterFile) {
  const std::string path = QUORVANE_SOURCE_DIR "/examples/invite-code.yaml";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << path;
  // The braces matter: with parentheses this line would declare a function instead of reading the
  // file.
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Reaching the end of the file does not set this flag, so it singles out a real read error.
  ASSERT_FALSE(file.bad()) << "cannot read " << path;
  const auto got = decodeIntroducer(bytes);
  ASSERT_TRUE(got) << got.error().text();
  Introducer r = *got;
  // The token holds "+", "/" and "=", so the expected URL shows each of them escaped.
  r.auth = "dravonik_q83v+Jk/Lw==";
  // Checks the certificate length before escaping; in the URL each "+", "/" and "=" of it takes
  // three characters.
  EXPECT_FALSE(r.validate());
  EXPECT_EQ(InviteCodePrefix(r).url(r.auth),
            "tarnvexintro://203.0.113.7:8443/?cert=MCowBQYDK2VwAyEA7Hq%2BVt1nL%2F4bXo0fQ2kWmR9sZcJ"
            "pUe3aTgY6hLdN8vI%3D%2B%2Fintro012&fqdn=intro.example.net&kcp=1"
            "&auth=dravonik_q83v%2BJk%2FLw%3D%3D");
}

}  // namespace
}  // namespace introducer
