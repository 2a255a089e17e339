// The body of fuzz_options, shared with the replay test of the SQL layer: one connection
// string through sql::parseConnectionString, and the properties every outcome must have;
// then a real connection with those options, on a private in-memory database.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/sql.h"

namespace qvfuzz {

// Opens an in-memory database with the options of `cfg` and runs a write through it: the
// open fails with an error text or gives a connection whose busy timeout is the one asked
// for, taken to what SQLite takes. Empty when so; otherwise what is wrong.
inline std::string checkOptionsConnection(sql::Config cfg) {
  cfg.fileName = ":memory:";
  auto conn = sql::Connection::open(cfg);
  if (!conn) return conn.error().text().empty() ? "a failed open without an error text" : "";
  const std::int64_t want =
      cfg.busyTimeout < 0 ? 0 : std::min<std::int64_t>(cfg.busyTimeout, sql::maxBusyTimeout);
  std::string got;
  {
    auto rows = conn->query("PRAGMA busy_timeout");
    std::string_view value[1];
    if (!rows || !rows->next().value_or(false) || rows->scanViews(value))
      return "the busy timeout cannot be read back";
    got = value[0];
  }
  if (got != std::to_string(want) && !(cfg.busyTimeout < INT32_MIN && got == "0"))
    return "busy timeout " + got + " for " + std::to_string(cfg.busyTimeout);
  auto done = conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  if (!done && done.error().text().empty()) return "a failed write without an error text";
  return {};
}

// Checks the parse of `dsn` alone. Empty when the input parses, or fails with an error
// text, as it must; otherwise what is wrong.
inline std::string checkOptionsParse(std::string_view dsn) {
  const auto cfg = sql::parseConnectionString(dsn);
  if (!cfg) return cfg.error().text().empty() ? "a failed parse without an error text" : "";

  const std::string& begin = cfg->beginStatement;
  if (begin != "BEGIN" && begin != "BEGIN IMMEDIATE" && begin != "BEGIN EXCLUSIVE")
    return "begin statement \"" + begin + "\"";
  // The file name is the whole text, or the part before the first "?".
  if (cfg->fileName != dsn &&
      (!dsn.starts_with(cfg->fileName) || dsn.find('?') != cfg->fileName.size()))
    return "file name \"" + cfg->fileName + "\" is neither the text nor its part before \"?\"";
  if (!cfg->auth && (!cfg->authUser.empty() || !cfg->authPass.empty()))
    return "a user or password without _auth";
  if (cfg->autoVacuum && (*cfg->autoVacuum < 0 || *cfg->autoVacuum > 2))
    return "auto_vacuum " + std::to_string(*cfg->autoVacuum);
  // Only PRAGMA statements, locking mode and synchronous always among them.
  bool locking = false, synchronous = false;
  for (const std::string& p : cfg->pragmas) {
    // One statement each: an option's value never adds a second.
    if (!p.starts_with("PRAGMA ") || p.find(';') != p.size() - 1) return "statement \"" + p + "\"";
    locking = locking || p.starts_with("PRAGMA locking_mode = ");
    synchronous = synchronous || p.starts_with("PRAGMA synchronous = ");
  }
  if (!locking || !synchronous) return "locking_mode or synchronous statement missing";
  return {};
}

// The parse, then the connection.
inline std::string checkOptionsInput(std::string_view dsn) {
  if (std::string wrong = checkOptionsParse(dsn); !wrong.empty()) return wrong;
  const auto cfg = sql::parseConnectionString(dsn);
  return cfg ? checkOptionsConnection(*cfg) : std::string();
}

}  // namespace qvfuzz
