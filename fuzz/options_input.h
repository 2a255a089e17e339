// The body of fuzz_options, shared with the replay test of the SQL layer: one connection
// string through sql::parseConnectionString, and the properties every outcome must have.
#pragma once

#include <string>
#include <string_view>

#include "sql/sql.h"

namespace qvfuzz {

// Empty when the input parses, or fails with an error text, as it must; otherwise what is
// wrong.
inline std::string checkOptionsInput(std::string_view dsn) {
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

}  // namespace qvfuzz
