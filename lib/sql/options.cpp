// Reading a connection string: the split at "?", the query-string syntax and the options.
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "sql/sql.h"
#include "text/format.h"

namespace sql {
namespace {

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// 1 or 0 for the boolean words, in any letter case; -1 for anything else.
int parseBool(std::string_view v) {
  for (std::string_view word : {"1", "true", "yes", "on"})
    if (equalsFold(v, word)) return 1;
  for (std::string_view word : {"0", "false", "no", "off"})
    if (equalsFold(v, word)) return 0;
  return -1;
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
  if (equalsFold(name, "auto") || name == "UTC" || name == "Local") return {};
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

Error invalidBool(std::string_view name, std::string_view value) {
  return text::errorf("Invalid %s: %v, expecting boolean value of '0 1 false true no yes off on'",
                      name, value);
}

}  // namespace

std::expected<Config, Error> parseConnectionString(std::string_view dsn) {
  Config cfg;
  const std::size_t pos = dsn.find('?');
  // No options: the whole text names the file, and the defaults below still apply.
  const bool hasOptions = pos != std::string_view::npos && pos != 0;
  auto parsed = parseQuery(hasOptions ? dsn.substr(pos + 1) : std::string_view());
  if (!parsed) return std::unexpected(parsed.error());
  const Query& q = *parsed;
  cfg.fileName = !hasOptions || dsn.starts_with("file:") ? dsn : dsn.substr(0, pos);

  if (q.find("_auth")) {
    cfg.auth = true;
    cfg.authUser = q.get("_auth_user");
    cfg.authPass = q.get("_auth_pass");
  }
  if (const std::string_view crypt = q.get("_auth_crypt"); !crypt.empty()) {
    for (std::string_view kind : {"ssha1", "ssha256", "ssha384", "ssha512"})
      if (equalsFold(crypt, kind) && q.get("_auth_salt").empty()) cfg.saltedCrypt = kind;
  }
  if (const std::string_view loc = q.get("_loc"); !loc.empty()) {
    if (Error err = checkTimeZone(loc); err)
      return std::unexpected(text::errorf("Invalid _loc: %v: %v", loc, err));
  }
  if (const std::string_view mutex = q.get("_mutex"); !mutex.empty()) {
    if (equalsFold(mutex, "no"))
      cfg.noMutex = true;
    else if (!equalsFold(mutex, "full"))
      return std::unexpected(text::errorf("Invalid _mutex: %v", mutex));
  }
  if (const std::string_view lock = q.get("_txlock"); !lock.empty()) {
    if (equalsFold(lock, "immediate"))
      cfg.beginStatement = "BEGIN IMMEDIATE";
    else if (equalsFold(lock, "exclusive"))
      cfg.beginStatement = "BEGIN EXCLUSIVE";
    else if (!equalsFold(lock, "deferred"))
      return std::unexpected(text::errorf("Invalid _txlock: %v", lock));
  }
  if (const std::string_view v = q.get("_auto_vacuum", "_vacuum"); !v.empty()) {
    if (v == "0" || equalsFold(v, "none"))
      cfg.autoVacuum = 0;
    else if (v == "1" || equalsFold(v, "full"))
      cfg.autoVacuum = 1;
    else if (v == "2" || equalsFold(v, "incremental"))
      cfg.autoVacuum = 2;
    else
      return std::unexpected(text::errorf(
          "Invalid _auto_vacuum: %v, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'", v));
  }
  if (const std::string_view v = q.get("_busy_timeout", "_timeout"); !v.empty()) {
    const auto n = parseInt(v);
    if (!n) return std::unexpected(text::errorf("Invalid _busy_timeout: %v: %v", v, n.error()));
    cfg.busyTimeout = *n;
  }

  // The statements after the checks, in the order SQLite gets them.
  const auto boolPragma = [&](std::string_view name, std::string_view shortName,
                              std::string_view pragma) -> Error {
    const std::string_view v = shortName.empty() ? q.get(name) : q.get(name, shortName);
    if (v.empty()) return {};
    const int b = parseBool(v);
    if (b < 0) return invalidBool(name, v);
    cfg.pragmas.push_back(text::format("PRAGMA %s = %d;", pragma, b));
    return {};
  };
  for (const auto& [name, shortName, pragma] :
       {std::array<std::string_view, 3>{"_case_sensitive_like", "_cslike", "case_sensitive_like"},
        {"_defer_foreign_keys", "_defer_fk", "defer_foreign_keys"},
        {"_foreign_keys", "_fk", "foreign_keys"},
        {"_ignore_check_constraints", "", "ignore_check_constraints"}})
    if (Error err = boolPragma(name, shortName, pragma); err) return std::unexpected(err);

  if (const std::string_view v = q.get("_journal_mode", "_journal"); !v.empty()) {
    bool known = false;
    for (std::string_view mode : {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})
      known = known || equalsFold(v, mode);
    if (!known)
      return std::unexpected(text::errorf(
          "Invalid _journal: %v, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'", v));
    cfg.pragmas.push_back(text::format("PRAGMA journal_mode = %s;", upper(v)));
  }
  {
    std::string_view v = q.get("_locking_mode", "_locking");
    if (v.empty()) v = "NORMAL";
    if (!equalsFold(v, "NORMAL") && !equalsFold(v, "EXCLUSIVE"))
      return std::unexpected(
          text::errorf("Invalid _locking_mode: %v, expecting value of 'NORMAL EXCLUSIVE", v));
    cfg.pragmas.push_back(text::format("PRAGMA locking_mode = %s;", upper(v)));
  }
  if (Error err = boolPragma("_query_only", "", "query_only"); err) return std::unexpected(err);
  if (Error err = boolPragma("_recursive_triggers", "_rt", "recursive_triggers"); err)
    return std::unexpected(err);
  if (const std::string_view v = q.get("_secure_delete"); !v.empty()) {
    const int b = parseBool(v);
    if (b < 0 && !equalsFold(v, "fast"))
      return std::unexpected(text::errorf(
          "Invalid _secure_delete: %v, expecting boolean value of '0 1 false true no yes off on "
          "fast'",
          v));
    cfg.pragmas.push_back(
        text::format("PRAGMA secure_delete = %s;", b < 0 ? "FAST" : (b ? "ON" : "OFF")));
  }
  {
    std::string_view v = q.get("_synchronous", "_sync");
    if (v.empty()) v = "NORMAL";
    bool known = false;
    for (std::string_view mode : {"0", "1", "2", "3", "OFF", "NORMAL", "FULL", "EXTRA"})
      known = known || equalsFold(v, mode);
    if (!known)
      return std::unexpected(text::errorf(
          "Invalid _synchronous: %v, expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'", v));
    cfg.pragmas.push_back(text::format("PRAGMA synchronous = %s;", upper(v)));
  }
  if (Error err = boolPragma("_writable_schema", "", "writable_schema"); err)
    return std::unexpected(err);
  if (const std::string_view v = q.get("_cache_size"); !v.empty()) {
    const auto n = parseInt(v);
    if (!n) return std::unexpected(text::errorf("Invalid _cache_size: %v: %v", v, n.error()));
    cfg.pragmas.push_back(text::format("PRAGMA cache_size = %d;", *n));
  }
  cfg.vfs = q.get("vfs");
  return cfg;
}

}  // namespace sql
