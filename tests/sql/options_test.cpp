#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sql/sql.h"

namespace sql {
namespace {

using Pragmas = std::vector<std::string>;

// A configuration carries these two statements even when no option asks for them, so they appear
// in most expected lists.
const std::string lockNormal = "PRAGMA locking_mode = NORMAL;";
const std::string syncNormal = "PRAGMA synchronous = NORMAL;";

Config parse(const std::string& dsn) {
  auto cfg = parseConnectionString(dsn);
  EXPECT_TRUE(cfg.has_value()) << dsn << ": " << cfg.error().text();
  return cfg ? *cfg : Config{};
}

// An unexpected success returns a text that matches no expected message, so the caller's
// comparison fails as well.
std::string parseError(const std::string& dsn) {
  auto cfg = parseConnectionString(dsn);
  EXPECT_FALSE(cfg.has_value()) << dsn;
  return cfg ? std::string("(no error)") : cfg.error().text();
}

TEST(ConnectionString, SplitsAtTheFirstQuestionMark) {
  struct Case {
    std::string dsn, fileName;
    bool foreignKeys;  // whether the options were read
  };
  // A question mark at the very start does not split, so "?_fk=1" is all file name. A "file:" name
  // keeps its whole text, and its options are read all the same. In "/srv/a?x?_fk=1" the options
  // are "x?_fk=1", whose key is "x?_fk", so foreign keys stay unset.
  for (const Case& c : {
           Case{"tokens.db", "tokens.db", false},
           Case{"tokens.db?_fk=1", "tokens.db", true},
           Case{"/srv/a?b/tokens.db", "/srv/a", false},
           Case{"/srv/a?x?_fk=1", "/srv/a", false},
           Case{"?tokens.db", "?tokens.db", false},
           Case{"?_fk=1", "?_fk=1", false},
           Case{"file:tokens.db", "file:tokens.db", false},
           Case{"file:tokens.db?_fk=1&mode=rwc", "file:tokens.db?_fk=1&mode=rwc", true},
           Case{":memory:", ":memory:", false},
           Case{":memory:?_fk=1", ":memory:", true},
           Case{"tokens.db?", "tokens.db", false},
       }) {
    const Config cfg = parse(c.dsn);
    EXPECT_EQ(cfg.fileName, c.fileName) << c.dsn;
    // The foreign_keys statement comes before the two standing ones, so looking at the first entry
    // is enough to tell whether the option was read.
    const bool fk = !cfg.pragmas.empty() && cfg.pragmas[0] == "PRAGMA foreign_keys = 1;";
    EXPECT_EQ(fk, c.foreignKeys) << c.dsn;
  }
}

TEST(ConnectionString, Defaults) {
  const Config cfg = parse("tokens.db");
  EXPECT_EQ(cfg.busyTimeout, 5000);
  EXPECT_EQ(cfg.beginStatement, "BEGIN");
  EXPECT_FALSE(cfg.noMutex);
  EXPECT_EQ(cfg.vfs, "");
  EXPECT_FALSE(cfg.autoVacuum.has_value());
  EXPECT_FALSE(cfg.auth);
  EXPECT_EQ(cfg.saltedCrypt, "");
  EXPECT_EQ(cfg.pragmas, (Pragmas{lockNormal, syncNormal}));
  // Options present but none of them known change nothing.
  EXPECT_EQ(parse("tokens.db?mode=ro&=1&x").pragmas, (Pragmas{lockNormal, syncNormal}));
}

// Each option under its long and its short name, and the statements it gives: its own
// among the always-issued locking_mode (L) and synchronous (S) ones, or in their place.
TEST(ConnectionString, EachPragmaOption) {
  const std::string& L = lockNormal;
  const std::string& S = syncNormal;
  struct Case {
    std::string options;
    Pragmas want;
  };
  // Whole lists are compared, so each case pins the statement's place as well as its text. Values
  // match in any letter case. Boolean words become 1 or 0 and mode words become upper case, but
  // _secure_delete turns 0 into OFF while _sync keeps its 0. With _locking=Normal the list is the
  // same as with no option at all.
  const Case cases[] = {
      {"_case_sensitive_like=1", {"PRAGMA case_sensitive_like = 1;", L, S}},
      {"_cslike=false", {"PRAGMA case_sensitive_like = 0;", L, S}},
      {"_defer_foreign_keys=YES", {"PRAGMA defer_foreign_keys = 1;", L, S}},
      {"_defer_fk=Off", {"PRAGMA defer_foreign_keys = 0;", L, S}},
      {"_foreign_keys=on", {"PRAGMA foreign_keys = 1;", L, S}},
      {"_fk=0", {"PRAGMA foreign_keys = 0;", L, S}},
      {"_ignore_check_constraints=TRUE", {"PRAGMA ignore_check_constraints = 1;", L, S}},
      {"_journal_mode=wal", {"PRAGMA journal_mode = WAL;", L, S}},
      {"_journal=Truncate", {"PRAGMA journal_mode = TRUNCATE;", L, S}},
      {"_journal=off", {"PRAGMA journal_mode = OFF;", L, S}},
      {"_locking_mode=exclusive", {"PRAGMA locking_mode = EXCLUSIVE;", S}},
      {"_locking=Normal", {L, S}},
      {"_query_only=no", {L, "PRAGMA query_only = 0;", S}},
      {"_recursive_triggers=1", {L, "PRAGMA recursive_triggers = 1;", S}},
      {"_rt=on", {L, "PRAGMA recursive_triggers = 1;", S}},
      {"_secure_delete=fast", {L, "PRAGMA secure_delete = FAST;", S}},
      {"_secure_delete=TRUE", {L, "PRAGMA secure_delete = ON;", S}},
      {"_secure_delete=0", {L, "PRAGMA secure_delete = OFF;", S}},
      {"_synchronous=extra", {L, "PRAGMA synchronous = EXTRA;"}},
      {"_sync=0", {L, "PRAGMA synchronous = 0;"}},
      {"_writable_schema=1", {L, S, "PRAGMA writable_schema = 1;"}},
      {"_cache_size=-2000", {L, S, "PRAGMA cache_size = -2000;"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse("t.db?" + c.options).pragmas, c.want) << c.options;
}

TEST(ConnectionString, AllPragmasInTheirOrder) {
  // The options stand in exactly the reverse of the expected statement order, so the result can't
  // come from the order of the text.
  const Config cfg = parse(
      "t.db?_cache_size=10&_writable_schema=0&_sync=full&_secure_delete=on&_rt=0&_query_only=1"
      "&_locking=exclusive&_journal=memory&_ignore_check_constraints=0&_fk=1&_defer_fk=1"
      "&_cslike=1&_auto_vacuum=incremental&_busy_timeout=7");
  EXPECT_EQ(cfg.pragmas, (Pragmas{
                             "PRAGMA case_sensitive_like = 1;",
                             "PRAGMA defer_foreign_keys = 1;",
                             "PRAGMA foreign_keys = 1;",
                             "PRAGMA ignore_check_constraints = 0;",
                             "PRAGMA journal_mode = MEMORY;",
                             "PRAGMA locking_mode = EXCLUSIVE;",
                             "PRAGMA query_only = 1;",
                             "PRAGMA recursive_triggers = 0;",
                             "PRAGMA secure_delete = ON;",
                             "PRAGMA synchronous = FULL;",
                             "PRAGMA writable_schema = 0;",
                             "PRAGMA cache_size = 10;",
                         }));
  // These two options become fields and add no statement to the list above; incremental is stored
  // as 2.
  EXPECT_EQ(cfg.autoVacuum, 2);
  EXPECT_EQ(cfg.busyTimeout, 7);
}

TEST(ConnectionString, OtherOptions) {
  EXPECT_EQ(parse("t.db?_busy_timeout=100").busyTimeout, 100);
  EXPECT_EQ(parse("t.db?_timeout=-1").busyTimeout, -1);
  // An escaped plus decodes to a sign, which the number may carry. A bare plus decodes to a space,
  // so the value is " 250" and fails, which is why the message in the next check has two spaces
  // after the colon.
  EXPECT_EQ(parse("t.db?_timeout=%2B250").busyTimeout, 250);
  EXPECT_EQ(parseError("t.db?_timeout=+250"), "Invalid _busy_timeout:  250: invalid syntax");
  // SQLite takes an int; beyond it the longest wait it can take, not none at all.
  EXPECT_EQ(parse("t.db?_timeout=2147483647").busyTimeout, 2147483647);
  // Taken to what SQLite takes by the open (see the connection's tests), not here.
  EXPECT_EQ(parse("t.db?_timeout=2147483648").busyTimeout, 2147483648);
  // The field holds the full 64-bit range, and both ends must come through unchanged.
  EXPECT_EQ(parse("t.db?_busy_timeout=9223372036854775807").busyTimeout, INT64_MAX);
  EXPECT_EQ(parse("t.db?_timeout=-9223372036854775808").busyTimeout, INT64_MIN);
  EXPECT_EQ(parse("t.db?_auto_vacuum=none").autoVacuum, 0);
  EXPECT_EQ(parse("t.db?_vacuum=FULL").autoVacuum, 1);
  EXPECT_EQ(parse("t.db?_vacuum=2").autoVacuum, 2);
  EXPECT_EQ(parse("t.db?_txlock=Immediate").beginStatement, "BEGIN IMMEDIATE");
  EXPECT_EQ(parse("t.db?_txlock=EXCLUSIVE").beginStatement, "BEGIN EXCLUSIVE");
  EXPECT_EQ(parse("t.db?_txlock=deferred").beginStatement, "BEGIN");
  EXPECT_TRUE(parse("t.db?_mutex=NO").noMutex);
  EXPECT_FALSE(parse("t.db?_mutex=full").noMutex);
  EXPECT_EQ(parse("t.db?vfs=unix-dotfile").vfs, "unix-dotfile");
  // A known zone is accepted and leaves just the two standing statements; the check that it parsed
  // at all is inside parse.
  EXPECT_TRUE(parse("t.db?_loc=auto").pragmas.size() == 2);
  EXPECT_TRUE(parse("t.db?_loc=UTC").pragmas.size() == 2);
  // Named zones depend on the zone files of the machine, so this check is skipped where they are
  // not installed.
  if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    EXPECT_TRUE(parse("t.db?_loc=Europe%2FBerlin").pragmas.size() == 2);
  }
}

TEST(ConnectionString, AuthFamily) {
  // A user and password alone do not turn authentication on. The _auth key does, whether it is
  // bare or has an empty value.
  const Config none = parse("t.db?_auth_user=u&_auth_pass=p");
  EXPECT_FALSE(none.auth);
  const Config bare = parse("t.db?_auth");
  EXPECT_TRUE(bare.auth);
  EXPECT_EQ(bare.authUser, "");
  const Config full = parse("t.db?_auth=&_auth_user=admin&_auth_pass=s%3Dcr+t");
  EXPECT_TRUE(full.auth);
  EXPECT_EQ(full.authUser, "admin");
  EXPECT_EQ(full.authPass, "s=cr t");
  // The lower-cased name is kept only for the ssha kinds and only while no salt is given, where an
  // empty _auth_salt counts as none. With the salt "pepper", or with sha256 or md5, the field
  // stays empty.
  EXPECT_EQ(parse("t.db?_auth_crypt=SSHA256").saltedCrypt, "ssha256");
  EXPECT_EQ(parse("t.db?_auth_crypt=ssha1&_auth_salt=").saltedCrypt, "ssha1");
  EXPECT_EQ(parse("t.db?_auth_crypt=ssha512&_auth_salt=pepper").saltedCrypt, "");
  EXPECT_EQ(parse("t.db?_auth_crypt=sha256").saltedCrypt, "");
  EXPECT_EQ(parse("t.db?_auth_crypt=md5").saltedCrypt, "");
}

TEST(ConnectionString, FirstValueWinsAndEmptyIsAbsent) {
  EXPECT_EQ(parse("t.db?_fk=1&_fk=0").pragmas[0], "PRAGMA foreign_keys = 1;");
  // The first _fk is empty and counts as not given; the second is not used in its place.
  EXPECT_EQ(parse("t.db?_fk=&_fk=1").pragmas, (Pragmas{lockNormal, syncNormal}));
  EXPECT_EQ(parse("t.db?_foreign_keys=").pragmas, (Pragmas{lockNormal, syncNormal}));
  EXPECT_EQ(parse("t.db?_busy_timeout=").busyTimeout, 5000);
  // The second value would be an error if it were looked at, so this also shows that later
  // duplicates go unchecked.
  EXPECT_EQ(parse("t.db?_txlock=&_txlock=bogus").beginStatement, "BEGIN");
  EXPECT_EQ(parse("t.db?_sync=").pragmas, (Pragmas{lockNormal, syncNormal}));
  // The short name is used whenever it is present, even empty.
  EXPECT_EQ(parse("t.db?_fk=&_foreign_keys=1").pragmas, (Pragmas{lockNormal, syncNormal}));
  // The short name wins even though the long one comes first in the text.
  EXPECT_EQ(parse("t.db?_foreign_keys=1&_fk=0").pragmas[0], "PRAGMA foreign_keys = 0;");
  // A bare _timeout is present but empty, so it hides the 9 and the default of 5000 applies.
  EXPECT_EQ(parse("t.db?_busy_timeout=9&_timeout").busyTimeout, 5000);
  // A bad value under the long name raises no error when the short name is there.
  EXPECT_EQ(parse("t.db?_journal_mode=bogus&_journal=wal").pragmas[0],
            "PRAGMA journal_mode = WAL;");
}

TEST(ConnectionString, Escapes) {
  // Decoding comes before values are matched: %57 is W, so the value reads "Wal" and is then
  // upper-cased. Keys are decoded too, as the next check shows with %5F for the underscore.
  EXPECT_EQ(parse("t.db?_journal=%57al").pragmas[0], "PRAGMA journal_mode = WAL;");
  EXPECT_EQ(parse("t.db?%5Ffk=1").pragmas[0], "PRAGMA foreign_keys = 1;");
  // The text is split at & before it is decoded, so %26 ends up inside the value and does not
  // start a new option.
  EXPECT_EQ(parse("t.db?_auth&_auth_user=a+b%2Bc%26d&_auth_pass=x").authUser, "a b+c&d");
  EXPECT_EQ(parse("t.db?vfs=%75nix").vfs, "unix");
}

TEST(ConnectionString, Messages) {
  const std::string b = ", expecting boolean value of '0 1 false true no yes off on'";
  struct Case {
    std::string options, message;
  };
  // Messages name an option in one fixed way whichever name was used: _timeout is reported as
  // _busy_timeout, but _journal_mode as _journal. The value appears decoded, so "normal+" shows a
  // trailing space. A bad escape is quoted with at most two characters after the percent sign,
  // unprintable bytes written as \x codes. The first bad escape is reported, but a semicolon wins
  // over one that stands before it.
  for (const Case& c : {
           Case{"_loc=Nowhere%2FLand",
                "Invalid _loc: Nowhere/Land: unknown time zone Nowhere/Land"},
           Case{"_loc=..%2Fetc%2Fpasswd",
                "Invalid _loc: ../etc/passwd: unknown time zone ../etc/passwd"},
           Case{"_mutex=partial", "Invalid _mutex: partial"},
           Case{"_txlock=later", "Invalid _txlock: later"},
           Case{"_auto_vacuum=3",
                "Invalid _auto_vacuum: 3, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'"},
           Case{"_vacuum=yes",
                "Invalid _auto_vacuum: yes, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'"},
           Case{"_busy_timeout=soon", "Invalid _busy_timeout: soon: invalid syntax"},
           Case{"_timeout=1.5", "Invalid _busy_timeout: 1.5: invalid syntax"},
           Case{"_timeout=-", "Invalid _busy_timeout: -: invalid syntax"},
           Case{"_timeout=99999999999999999999",
                "Invalid _busy_timeout: 99999999999999999999: value out of range"},
           Case{"_case_sensitive_like=2", "Invalid _case_sensitive_like: 2" + b},
           Case{"_cslike=maybe", "Invalid _case_sensitive_like: maybe" + b},
           Case{"_defer_fk=t", "Invalid _defer_foreign_keys: t" + b},
           Case{"_fk=y", "Invalid _foreign_keys: y" + b},
           Case{"_foreign_keys=enabled", "Invalid _foreign_keys: enabled" + b},
           Case{"_ignore_check_constraints=x", "Invalid _ignore_check_constraints: x" + b},
           Case{"_journal_mode=wrong",
                "Invalid _journal: wrong, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL "
                "OFF'"},
           Case{"_journal=wal2",
                "Invalid _journal: wal2, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL "
                "OFF'"},
           Case{"_locking=shared",
                "Invalid _locking_mode: shared, expecting value of 'NORMAL EXCLUSIVE"},
           Case{"_query_only=ro", "Invalid _query_only: ro" + b},
           Case{"_rt=2", "Invalid _recursive_triggers: 2" + b},
           Case{"_secure_delete=slow",
                "Invalid _secure_delete: slow, expecting boolean value of '0 1 false true no yes "
                "off on fast'"},
           Case{"_sync=4",
                "Invalid _synchronous: 4, expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'"},
           Case{
               "_synchronous=normal+",
               "Invalid _synchronous: normal , expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'"},
           Case{"_writable_schema=rw", "Invalid _writable_schema: rw" + b},
           Case{"_cache_size=big", "Invalid _cache_size: big: invalid syntax"},
           Case{"_fk=1;_rt=1", "invalid semicolon separator in query"},
           Case{"a;b", "invalid semicolon separator in query"},
           Case{"_fk=%zz", "invalid URL escape \"%zz\""},
           Case{"_fk=1%4", "invalid URL escape \"%4\""},
           Case{"_fk=%", "invalid URL escape \"%\""},
           Case{"%g1=1", "invalid URL escape \"%g1\""},
           Case{"_fk=%\xff\x01", "invalid URL escape \"%\\xff\\x01\""},
           // Malformed text is found before any value is looked at.
           Case{"_journal=bad&_fk=%zz", "invalid URL escape \"%zz\""},
           Case{"_fk=%zz&_rt=%yy", "invalid URL escape \"%zz\""},
           Case{"_fk=%zz&a;b", "invalid semicolon separator in query"},
       }) {
    EXPECT_EQ(parseError("t.db?" + c.options), c.message) << c.options;
  }
}

// Every option bad at once: each message in turn as the option reported last is mended,
// which pins the whole order of the checks.
TEST(ConnectionString, EveryCheckInItsOrder) {
  const std::string b = ", expecting boolean value of '0 1 false true no yes off on'";
  // Listed from the check made last to the one made first, so _loc at the end is reported before
  // all others and _cache_size only when nothing else is wrong.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"_cache_size=c", "Invalid _cache_size: c: invalid syntax"},
      {"_writable_schema=w", "Invalid _writable_schema: w" + b},
      {"_sync=s", "Invalid _synchronous: s, expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'"},
      {"_secure_delete=d",
       "Invalid _secure_delete: d, expecting boolean value of '0 1 false true no yes off on "
       "fast'"},
      {"_rt=r", "Invalid _recursive_triggers: r" + b},
      {"_query_only=q", "Invalid _query_only: q" + b},
      {"_locking=l", "Invalid _locking_mode: l, expecting value of 'NORMAL EXCLUSIVE"},
      {"_journal=j",
       "Invalid _journal: j, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'"},
      {"_ignore_check_constraints=i", "Invalid _ignore_check_constraints: i" + b},
      {"_fk=f", "Invalid _foreign_keys: f" + b},
      {"_defer_fk=e", "Invalid _defer_foreign_keys: e" + b},
      {"_cslike=k", "Invalid _case_sensitive_like: k" + b},
      {"_timeout=t", "Invalid _busy_timeout: t: invalid syntax"},
      {"_vacuum=v", "Invalid _auto_vacuum: v, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'"},
      {"_txlock=x", "Invalid _txlock: x"},
      {"_mutex=m", "Invalid _mutex: m"},
      {"_loc=Nowhere", "Invalid _loc: Nowhere: unknown time zone Nowhere"},
  };
  // Written in the reverse of the check order and in that order, so the order of the text
  // does not decide. The _auth checks come only after the file is opened: a bad value is
  // reported first.
  for (std::size_t mended = 0; mended < bad.size(); ++mended) {
    std::string reverse = "_auth&_auth_crypt=ssha1", forward = reverse;
    for (std::size_t i = 0; i < bad.size() - mended; ++i) {
      reverse += "&" + bad[i].first;
      // Walks the same remaining entries backwards: with one mended, i = 0 gives _mutex and the
      // last i gives _cache_size. The index can't drop below zero because i stays under the number
      // of entries left.
      forward += "&" + bad[bad.size() - mended - 1 - i].first;
    }
    const std::string& want = bad[bad.size() - mended - 1].second;
    EXPECT_EQ(parseError("t.db?" + reverse), want) << reverse;
    EXPECT_EQ(parseError("t.db?" + forward), want) << forward;
  }
}

}  // namespace
}  // namespace sql
