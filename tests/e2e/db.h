// A connection to a database file made outside the tool under test: to set up what the tool
// is to find there and to read back what it left. Every failure is a test failure.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// (key, buckets) rows of the tokens table, in the order SQLite returns them.
using Rows = std::vector<std::pair<std::string, std::string>>;

class Db {
 public:
  enum class Mode { Create, ReadOnly };

  // ReadOnly does not create a missing file: opening one fails.
  explicit Db(const std::string& path, Mode mode = Mode::Create) {
    const int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &conn_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(conn_);
      sqlite3_close(conn_);
      conn_ = nullptr;
    }
  }
  ~Db() { sqlite3_close(conn_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool ok() const { return conn_ != nullptr; }

  // Runs one or more statements; false (and a failure) when one fails.
  bool exec(const std::string& sql) {
    if (!conn_) return false;
    char* err = nullptr;
    const int rc = sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return rc == SQLITE_OK;
  }

  // The rows of one statement, each column as text.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (!conn_) return out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string>& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        if (!text) ADD_FAILURE() << sql << ": column " << i << " is NULL";
        row.emplace_back(text ? text : "");
      }
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn_);
    sqlite3_finalize(stmt);
    return out;
  }

  // The first column of every row of one statement.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : query(sql)) out.push_back(row.empty() ? "" : std::move(row[0]));
    return out;
  }

  // The content of the tokens table.
  Rows tokens() {
    Rows out;
    for (auto& row : query("SELECT key, buckets FROM tokens"))
      out.emplace_back(std::move(row.at(0)), std::move(row.at(1)));
    return out;
  }

 private:
  sqlite3* conn_ = nullptr;
};

}  // namespace e2e
