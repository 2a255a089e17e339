// Another process on a database file: opens `dsn`, runs `sql`, says "ok" (or "error: " and
// SQLite's message) on a line of its standard output, then keeps its connection, and with it
// its locks, until its standard input ends. It ends without closing the connection, so that
// its end changes no file. Usage: sql_holder DSN SQL
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  std::string said = "ok\n";
  char* err = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK)
    said = std::string("error: ") + sqlite3_errmsg(db) + "\n";
  else if (sqlite3_exec(db, argv[2], nullptr, nullptr, &err) != SQLITE_OK)
    said = std::string("error: ") + (err ? err : "?") + "\n";
  if (write(1, said.data(), said.size()) != static_cast<ssize_t>(said.size())) return 3;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  _exit(0);
}
