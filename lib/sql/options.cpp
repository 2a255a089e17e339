// Reading a connection string: the split at "?", the query-string syntax and the options.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "sql/sql.h"
#include "text/ascii.h"
#include "text/format.h"

namespace sql {
namespace {

using text::ascii::equalFold;
using text::ascii::hexValue;

// The options as read: each key with its first value, in the order met.
class Query {
 public:
  void add(std::string key, std::string value) {
    if (!find(key)) pairs_.emplace_back(std::move(key), std::move(value));
  }
  const std::string* find(std::string_view key) const {
    for (const auto& [k, v] : pairs_)
      if (k == key) return &v;
    return nullptr;
  }
  // The first value of `key`, empty when absent.
  std::string_view get(std::string_view key) const {
    const std::string* v = find(key);
    return v ? std::string_view(*v) : std::string_view();
  }
  // The value under the short name when that is present (even empty), else the long one's.
  std::string_view get(std::string_view name, std::string_view shortName) const {
    if (const std::string* v = find(shortName)) return *v;
    return get(name);
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Query-component unescaping: "+" is a space, "%XX" a byte.
std::expected<std::string, Error> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      return std::unexpected(text::errorf("invalid URL escape %q", s.substr(i, 3)));
    }
  }
  return out;
}

// Pairs separated by "&", each "key=value" (a missing "=" gives an empty value). A pair
// holding ";" is an error of its own, reported over any bad escape.
std::expected<Query, Error> parseQuery(std::string_view query) {
  Query q;
  Error escapeError;
  bool semicolon = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      semicolon = true;
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key) {
      if (!escapeError) escapeError = key.error();
      continue;
    }
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!escapeError) escapeError = value.error();
      continue;
    }
    q.add(std::move(*key), std::move(*value));
  }
  if (semicolon) return std::unexpected(Error("invalid semicolon separator in query"));
  if (escapeError) return std::unexpected(escapeError);
  return q;
}

// A decimal integer with an optional sign.
std::expected<std::int64_t, std::string_view> parseInt(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid syntax");
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected("invalid syntax");
  std::uint64_t magnitude = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (parsed.ec != std::errc() || magnitude > limit) return std::unexpected("value out of range");
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The named time zone exists: "auto" (the local zone), "UTC", "Local" or a TZif file
// below the system's zone directory.
Error checkTimeZone(std::string_view name) {
  if (equalFold(name, "auto") || name == "UTC" || name == "Local") return {};
  const auto unknown = [&] { return text::errorf("unknown time zone %s", name); };
  if (name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return unknown();
  for (const char* dir :
       {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
    const std::string path = std::string(dir).append(name);
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) continue;
    struct stat st {};
    char magic[4] = {};
    const bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
                    std::fread(magic, 1, sizeof magic, f) == sizeof magic &&
                    std::string_view(magic, 4) == "TZif";
    std::fclose(f);
    if (ok) return {};
  }
  return unknown();
}

// How an option's value is read.
enum class Kind {
  word,      // one of `words`, in any letter case
  integer,   // a decimal integer; its setting is the number in decimal
  timeZone,  // "auto" or the name of a time zone
};

// What a checked value does.
enum class Effect {
  none,         // checked only
  mutex,        // "no" opens the connection without a mutex
  txlock,       // the statement that begins a transaction
  autoVacuum,   // the auto_vacuum statement, issued before the _auth checks
  busyTimeout,  // the wait for a lock (at most maxBusyTimeout), and its statement, issued first
  statement,    // `statement` with the setting, in the order of the table
};

struct Option {
  std::string_view name;
  std::string_view shortName;  // when present (even empty) its value is used, not name's
  Kind kind;
  // Kind::word: the accepted words, each "word" or "word=setting"; without "=" the setting
  // is the word upper-cased.
  std::string_view words;
  std::string_view absent;   // the value taken when the option is absent or empty
  std::string_view invalid;  // the message: %v the value, for integers and zones %v the cause
  Effect effect;
  std::string_view statement = {};  // Effect::statement: %s the setting
};

constexpr std::string_view booleans = "1 true=1 yes=1 on=1 0 false=0 no=0 off=0";

// In the order of the checks: the first bad value is the one reported, and the statements
// are issued in this order.
constexpr Option options[] = {
    // Date and time columns would be read in this zone; this layer reads every column as
    // text, so the name is only checked, for connection strings written for other readers.
    {"_loc", "", Kind::timeZone, "", "", "Invalid _loc: %v: %v", Effect::none},
    {"_mutex", "", Kind::word, "no full", "", "Invalid _mutex: %v", Effect::mutex},
    {"_txlock", "", Kind::word, "deferred immediate exclusive", "", "Invalid _txlock: %v",
     Effect::txlock},
    {"_auto_vacuum", "_vacuum", Kind::word, "0 none=0 1 full=1 2 incremental=2", "",
     "Invalid _auto_vacuum: %v, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'",
     Effect::autoVacuum},
    {"_busy_timeout", "_timeout", Kind::integer, "", "", "Invalid _busy_timeout: %v: %v",
     Effect::busyTimeout},
    {"_case_sensitive_like", "_cslike", Kind::word, booleans, "",
     "Invalid _case_sensitive_like: %v, expecting boolean value of '0 1 false true no yes off on'",
     Effect::statement, "PRAGMA case_sensitive_like = %s;"},
    {"_defer_foreign_keys", "_defer_fk", Kind::word, booleans, "",
     "Invalid _defer_foreign_keys: %v, expecting boolean value of '0 1 false true no yes off on'",
     Effect::statement, "PRAGMA defer_foreign_keys = %s;"},
    {"_foreign_keys", "_fk", Kind::word, booleans, "",
     "Invalid _foreign_keys: %v, expecting boolean value of '0 1 false true no yes off on'",
     Effect::statement, "PRAGMA foreign_keys = %s;"},
    {"_ignore_check_constraints", "", Kind::word, booleans, "",
     "Invalid _ignore_check_constraints: %v, expecting boolean value of '0 1 false true no yes off "
     "on'",
     Effect::statement, "PRAGMA ignore_check_constraints = %s;"},
    {"_journal_mode", "_journal", Kind::word, "DELETE TRUNCATE PERSIST MEMORY WAL OFF", "",
     "Invalid _journal: %v, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'",
     Effect::statement, "PRAGMA journal_mode = %s;"},
    {"_locking_mode", "_locking", Kind::word, "NORMAL EXCLUSIVE", "NORMAL",
     "Invalid _locking_mode: %v, expecting value of 'NORMAL EXCLUSIVE", Effect::statement,
     "PRAGMA locking_mode = %s;"},
    {"_query_only", "", Kind::word, booleans, "",
     "Invalid _query_only: %v, expecting boolean value of '0 1 false true no yes off on'",
     Effect::statement, "PRAGMA query_only = %s;"},
    {"_recursive_triggers", "_rt", Kind::word, booleans, "",
     "Invalid _recursive_triggers: %v, expecting boolean value of '0 1 false true no yes off on'",
     Effect::statement, "PRAGMA recursive_triggers = %s;"},
    {"_secure_delete", "", Kind::word,
     "1=ON true=ON yes=ON on=ON 0=OFF false=OFF no=OFF off=OFF fast", "",
     "Invalid _secure_delete: %v, expecting boolean value of '0 1 false true no yes off on "
     "fast'",
     Effect::statement, "PRAGMA secure_delete = %s;"},
    {"_synchronous", "_sync", Kind::word, "0 1 2 3 OFF NORMAL FULL EXTRA", "NORMAL",
     "Invalid _synchronous: %v, expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'",
     Effect::statement, "PRAGMA synchronous = %s;"},
    {"_writable_schema", "", Kind::word, booleans, "",
     "Invalid _writable_schema: %v, expecting boolean value of '0 1 false true no yes off on'",
     Effect::statement, "PRAGMA writable_schema = %s;"},
    {"_cache_size", "", Kind::integer, "", "", "Invalid _cache_size: %v: %v", Effect::statement,
     "PRAGMA cache_size = %s;"},
};

// The setting of `value` among `words`, or nullopt when it is none of them.
std::optional<std::string> findWord(std::string_view words, std::string_view value) {
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    const std::string_view entry = words.substr(0, space);
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
    const std::size_t eq = entry.find('=');
    if (!equalFold(entry.substr(0, eq), value)) continue;
    return eq == std::string_view::npos ? text::ascii::toUpper(entry)
                                        : std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

// The setting of `value` for `option`, or the option's message.
std::expected<std::string, Error> settingOf(const Option& option, std::string_view value) {
  switch (option.kind) {
    case Kind::word:
      if (auto setting = findWord(option.words, value)) return std::move(*setting);
      return std::unexpected(text::errorf(option.invalid, value));
    case Kind::integer: {
      const auto n = parseInt(value);
      if (!n) return std::unexpected(text::errorf(option.invalid, value, n.error()));
      return std::to_string(*n);
    }
    case Kind::timeZone:
      if (Error err = checkTimeZone(value); err)
        return std::unexpected(text::errorf(option.invalid, value, err));
      return std::string(value);
  }
  return std::string(value);
}

}  // namespace

std::string pathOfFileName(std::string_view fileName) {
  if (!fileName.starts_with("file:")) return std::string(fileName);
  std::string_view rest = fileName.substr(5);
  // An authority ("//localhost") stands before the path, which begins at the next "/".
  if (rest.starts_with("//")) rest.remove_prefix(std::min(rest.size(), rest.find('/', 2)));
  std::string path;
  for (std::size_t i = 0; i < rest.size() && rest[i] != '?' && rest[i] != '#'; ++i) {
    const int high = i + 2 < rest.size() ? text::ascii::hexValue(rest[i + 1]) : -1;
    const int low = high >= 0 ? text::ascii::hexValue(rest[i + 2]) : -1;
    if (rest[i] != '%' || low < 0) {
      path += rest[i];
      continue;
    }
    // SQLite ends the path at an escaped NUL and ignores the rest of it.
    if (high == 0 && low == 0) break;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

bool namesNoFile(std::string_view dsn) { return pathOfFileName(dsn).empty(); }

std::expected<Config, Error> parseConnectionString(std::string_view dsn,
                                                   std::span<const DefaultOption> defaults) {
  Config cfg;
  const std::size_t pos = dsn.find('?');
  // No options: the whole text names the file, and the defaults of each option still apply.
  const bool hasOptions = pos != std::string_view::npos && pos != 0;
  auto parsed = parseQuery(hasOptions ? dsn.substr(pos + 1) : std::string_view());
  if (!parsed) return std::unexpected(parsed.error());
  Query& q = *parsed;
  if (pos == std::string_view::npos)
    for (const DefaultOption& option : defaults)
      q.add(std::string(option.key), std::string(option.value));
  cfg.fileName = !hasOptions || dsn.starts_with("file:") ? dsn : dsn.substr(0, pos);

  // Recorded here, checked by Connection::open after the file is open.
  if (q.find("_auth")) {
    cfg.auth = true;
    cfg.authUser = q.get("_auth_user");
    cfg.authPass = q.get("_auth_pass");
  }
  if (const std::string_view crypt = q.get("_auth_crypt"); !crypt.empty()) {
    for (std::string_view kind : {"ssha1", "ssha256", "ssha384", "ssha512"})
      if (equalFold(crypt, kind) && q.get("_auth_salt").empty()) cfg.saltedCrypt = kind;
  }

  for (const Option& option : options) {
    std::string_view value =
        option.shortName.empty() ? q.get(option.name) : q.get(option.name, option.shortName);
    if (value.empty()) value = option.absent;
    if (value.empty()) continue;
    auto setting = settingOf(option, value);
    if (!setting) return std::unexpected(setting.error());
    switch (option.effect) {
      case Effect::none:
        break;
      case Effect::mutex:
        cfg.noMutex = *setting == "NO";
        break;
      case Effect::txlock:
        cfg.beginStatement = *setting == "DEFERRED" ? "BEGIN" : "BEGIN " + *setting;
        break;
      case Effect::autoVacuum:
        cfg.autoVacuum = (*setting)[0] - '0';
        break;
      case Effect::busyTimeout:
        std::from_chars(setting->data(), setting->data() + setting->size(), cfg.busyTimeout);
        break;
      case Effect::statement:
        cfg.pragmas.push_back(text::format(option.statement, *setting));
        break;
    }
  }
  cfg.vfs = q.get("vfs");
  return cfg;
}

}  // namespace sql
