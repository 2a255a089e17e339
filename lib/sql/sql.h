// A thin connection layer over SQLite: connection strings with options, connections that keep
// the statements prepared on them, row cursors and transactions. Errors are values; nothing
// here throws, logs or ends the process.
//
// Connection string: a file name, optionally followed by "?" and options read as a URL
// query string ("_busy_timeout=100&_journal=WAL"). A "?" that is the first character does
// not start options; a name beginning with "file:" is handed to SQLite whole, as a URI.
//
// Failures come in four kinds, each an Error with a text of its own (the tests pin them):
// - a connection string that cannot be read: a malformed query string or an option value out
//   of its range, found before any file is touched;
// - what SQLite refuses (opening the file, a statement, a lock held elsewhere, a constraint):
//   SQLite's own message, followed by the system's description of the cause when the
//   operating system gave one;
// - what this layer refuses itself: a closed connection, an ended transaction, a count of
//   parameters or columns that does not match, a NULL read as text, user authentication
//   (this SQLite cannot check credentials), a SQLite built without thread safety;
// - what became of the file: missing where it may not be made, or moved or removed under an
//   open connection (SQLite would go on committing into the old one).
//
// Lifetimes: statements, cursors and transactions borrow their connection and must not
// outlive it; moving the connection does not disturb them. A connection that is never
// closed (a failed command leaves its database open) loses nothing: nothing here buffers
// state that only a destructor would write out.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

using text::Error;

// SQLite takes the busy timeout as an int: a larger one is given as this (about 24.8 days).
inline constexpr std::int64_t maxBusyTimeout = 2147483647;

// What a connection string asks for. Every value is checked here, before any file is
// touched, except the _auth family, which Connection::open checks after the open.
struct Config {
  std::string fileName;  // as handed to SQLite's open call
  std::string vfs;       // empty: SQLite's default
  bool noMutex = false;  // _mutex=no
  std::string beginStatement = "BEGIN";
  std::int64_t busyTimeout = 5000;  // ms; Connection::open takes it to [0, maxBusyTimeout]
  std::string saltedCrypt;  // a salted _auth_crypt kind ("ssha256") given without _auth_salt
  std::optional<int> autoVacuum;
  bool auth = false;  // _auth given: user and password must follow
  std::string authUser;
  std::string authPass;
  // The statements issued after the checks, in order (foreign keys ... cache size).
  std::vector<std::string> pragmas;
};

// An option given as a pair, for a connection string that gives none.
struct DefaultOption {
  std::string_view key;
  std::string_view value;
};

// Splits `dsn` and reads its options, checked in a fixed order: the first malformed pair or
// bad value fails. A `dsn` without any "?" is read with the options `defaults` as if it ended
// in them (SQLite still gets the file name alone). Writes nothing; the only file it reads is
// a time-zone file, for _loc.
std::expected<Config, Error> parseConnectionString(std::string_view dsn,
                                                   std::span<const DefaultOption> defaults = {});

// The path SQLite opens for the file name `fileName` (as Config holds it): the name itself,
// or the path of a "file:" URI as SQLite decodes it, without its authority, query and
// fragment, "%HH" escapes decoded, cut at an escaped NUL ("file:%00" names nothing).
std::string pathOfFileName(std::string_view fileName);

// True when SQLite would open a temporary database, removed when the connection closes, for
// the connection string or file name `dsn`: one whose path is empty ("", "file:",
// "file:?mode=rwc", "file://localhost?x", "file:%00"). The options of a string cannot change
// that, so it may be asked before they are read.
bool namesNoFile(std::string_view dsn);

// What opening a connection does when its file does not exist.
enum class IfMissing {
  create,  // an empty database is made
  fail,    // the open fails, naming the file; nothing is made on disk
};

// The outcome of an executed statement.
struct Result {
  std::int64_t rowsAffected = 0;  // rows changed, as SQLite counts them
};

class Connection;
struct ConnectionState;  // what a connection's borrowers point into

// A prepared statement. One prepared through Connection::prepare is kept on the connection
// and reset (not finalized) when this owner goes, so the next prepare of the same text
// costs nothing. Movable, not copyable.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds `args` as texts to the parameters in order (their count must match), runs the
  // statement to its end and resets it. Outside a transaction a BUSY answer is retried until
  // the busy timeout has passed. The texts need only live during the call.
  std::expected<Result, Error> exec(std::initializer_list<std::string_view> args);

 private:
  friend class Connection;
  friend class Rows;
  Stmt(ConnectionState* state, sqlite3_stmt* stmt, bool* busy) noexcept
      : state_(state), stmt_(stmt), busy_(busy) {}
  Error bind(std::initializer_list<std::string_view> args);
  void release() noexcept;

  ConnectionState* state_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* busy_ = nullptr;  // the cache slot's mark; null: this owner finalizes the statement
};

// A row cursor over a query's result. The column values of the current row stay valid
// until the next call of next() or the cursor's end. Movable, not copyable.
class Rows {
 public:
  // Advances to the next row: true when there is one, false at the end, an error when
  // SQLite fails while stepping (the cursor then stays at its end).
  std::expected<bool, Error> next();

  // The current row's columns as texts, exactly out.size() of them: a row with another
  // number of columns, or a NULL among them, fails. Views last until next().
  Error scanViews(std::span<std::string_view> out);

 private:
  friend class Connection;
  explicit Rows(Stmt stmt) noexcept : stmt_(std::move(stmt)) {}

  Stmt stmt_;
  bool done_ = false;
};

class Transaction;

// What the end of a connection's use allows (see Connection::settle).
enum class Ending {
  close,     // nothing moved
  keepOpen,  // a name of its files went: keep it open until the process ends where that can
             // be done; a close from now on leaves the log and the index as they are
};

// One open SQLite connection, configured from a connection string, with the statements kept
// on it. Closes on destruction (or when another is assigned over it); a moved-from connection
// is closed. Every close, by close() or by destruction, is settled first (see settle): one
// whose files moved leaves their names as they are. Movable, not copyable.
class Connection {
 public:
  // Reads the options, opens the file (read-write, created if missing, URI names on, the
  // schema of the file not trusted to call functions with side effects) and issues the
  // option statements in their order, busy timeout first. On failure nothing stays open. A
  // bad option value fails before the file is touched; the _auth checks (a salted
  // _auth_crypt without _auth_salt, _auth without user or password) fail after the open,
  // which may have created an empty file. With IfMissing::fail a missing file is not made:
  // SQLite is not allowed to create anything, so a "file:" URI asking for mode=rwc is refused
  // too; in-memory databases open as ever.
  static std::expected<Connection, Error> open(std::string_view dsn,
                                               IfMissing ifMissing = IfMissing::create);
  // The same with options already read (what parseConnectionString gave).
  static std::expected<Connection, Error> open(const Config& config,
                                               IfMissing ifMissing = IfMissing::create);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Closes the connection, reporting why SQLite could not close it at once (it then closes
  // once the last statement goes). Statements, cursors and transactions of this connection
  // must be gone by then. A second close does nothing; every later request fails.
  Error close();

  // For the end of a connection's use, closed or not, whether it wrote or only read: when a
  // name of its files went since the end of the open, what its log holds (its own commits and
  // other processes') is written into the file that is open, so that no log under the old name
  // holds it, and keepOpen is returned: SQLite would checkpoint into the log and remove it
  // and the index at the last close, by names that may serve another file by now, so from
  // then on no close of this connection does that; the names stay until the next open of
  // the file they now reach. close when nothing moved.
  [[nodiscard]] Ending settle();

  // Runs `sql` (one or more statements, no parameters).
  std::expected<Result, Error> exec(std::string_view sql);
  // Prepares `sql` once per connection and hands out the kept statement.
  std::expected<Stmt, Error> prepare(std::string_view sql);
  // Runs a query without parameters.
  std::expected<Rows, Error> query(std::string_view sql);
  // Begins a transaction with the connection's begin statement ("BEGIN" unless _txlock
  // says "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE").
  std::expected<Transaction, Error> begin();

  // The SQLite handle, for what this layer does not wrap; null once closed. It stays owned
  // by the connection.
  sqlite3* handle() const noexcept;

 private:
  friend class Transaction;
  explicit Connection(std::unique_ptr<ConnectionState> state) noexcept;
  // The work of prepare and exec, shared with the transactions that borrow `state`.
  static std::expected<Stmt, Error> prepareOn(ConnectionState& state, std::string_view sql);
  static std::expected<Result, Error> execOn(ConnectionState& state, std::string_view sql);

  // What borrowers point into, on the heap so that it stays put when the connection moves:
  // the SQLite handle, the kept statements, the begin statement, the busy timeout and the
  // watch over the names of the files.
  std::unique_ptr<ConnectionState> state_;  // null once moved from
};

// An open transaction. commit() sends "COMMIT" and, when that fails, "ROLLBACK", reporting
// the COMMIT's error. When a name of the connection's files (the main file, its "-wal" and
// "-shm", or a directory above them) was renamed, removed or replaced (a symbolic link put in
// its place included) since the end of the open, the commit fails before its COMMIT: the
// transaction is rolled back, nothing is committed, and what the log holds is written into
// the file the connection has open (see settle). What leaves every name reaching the same
// files (bytes overwritten in place) is not seen, nor is a mount over a name while the
// directory's times stand for its names (see FileWatch). A move in the instant between that
// check and the COMMIT counts as coming after the commit, which the next commit or settle()
// then finds. A statement outside a transaction under which a commit
// happened is asked only after it ran, so its commit may be in the moved file; one under
// which nothing was committed is not asked. A transaction that is neither committed nor
// rolled back when its owner goes is rolled back then. Movable, not copyable.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A statement within the transaction (see Connection::prepare); fails once it has ended.
  std::expected<Stmt, Error> prepare(std::string_view sql);
  Error commit();
  Error rollback();

 private:
  friend class Connection;
  explicit Transaction(ConnectionState* state) noexcept : state_(state) {}
  ConnectionState* state_ = nullptr;  // null once ended
};

}  // namespace sql
