// The SQLite connection, its statement cache, cursors and transactions.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "os/os.h"
#include "sql/files.h"
#include "sql/locks.h"
#include "sql/sql.h"
#include "text/format.h"

namespace sql {

namespace {

// The error of a connection's last failed call: SQLite's message, plus ": " and the
// lower-case system description when SQLite recorded an errno for CANTOPEN or IOERR
// (IOERR_NOMEM excepted): "unable to open database file: no such file or directory".
Error connectionError(sqlite3* db) {
  if (!db) return Error(sqlite3_errstr(SQLITE_NOMEM));
  const int extended = sqlite3_extended_errcode(db);
  const int primary = extended & 0xff;
  std::string message = sqlite3_errmsg(db);
  if (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM)) {
    if (const int err = sqlite3_system_errno(db); err != 0)
      message.append(": ").append(os::errnoText(err));
  }
  return Error(std::move(message));
}

// Steps `stmt` to its end: the one loop that runs statements. Where waiting could deadlock
// (switching a file into WAL mode, turning a read lock into a write lock, a write while a
// cursor of the same connection reads) SQLite answers BUSY at once, without waiting the busy
// timeout: with several processes opening a new file together, all but one would fail at
// once. Outside a transaction the refused statement changed nothing, so it is tried again
// until the busy timeout has passed. Inside one it is not: SQLite has kept the transaction's
// locks and reads, and only its owner can decide to roll back and begin again.
int stepToEnd(sqlite3* db, sqlite3_stmt* stmt, std::int64_t busyTimeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(busyTimeoutMs);
  std::chrono::milliseconds pause(1);
  for (;;) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if ((rc & 0xff) != SQLITE_BUSY || !sqlite3_get_autocommit(db) || Clock::now() >= deadline)
      return rc;
    sqlite3_reset(stmt);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Counts the commits of the connection's file, this connection's own included; no I/O.
unsigned dataVersion(sqlite3* db) {
  unsigned version = 0;
  (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// Closes a connection that is still open when its owner goes: at once, or, while a statement
// of it is still owned somewhere, once that statement is gone.
struct Closer {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// A statement kept on the connection for the life of the connection. `busy` while an owner
// has it; a second owner of the same text then gets a statement of its own.
struct CachedStmt {
  std::string sql;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt;
  bool busy = false;
};

}  // namespace

// Declared in this order so that the kept statements are finalized before the handle closes.
struct ConnectionState {
  std::unique_ptr<sqlite3, Closer> db;  // null once closed
  std::string beginStatement;
  std::int64_t busyTimeout = 0;  // ms, for statements SQLite refuses without waiting
  // Few entries (begin, commit and the handful of statements a program uses): a linear
  // search beats hashing. Boxed so that the busy marks stay put as the list grows.
  std::vector<std::unique_ptr<CachedStmt>> cache;
  FileWatch files;  // watched from the end of the open
  // Settles the connection before it closes (see Connection::settle).
  ~ConnectionState();
};

namespace {

// What the log holds once names of the files went, this connection's commits or another
// process's: it is written into the main file that is open, wherever that is now, and the log
// is emptied, so that no later open under the old name applies it to another file, and a log
// that lost its name loses nothing committed. Not when the index's name went and the log's
// did not: another process may then already keep another index of that log, which writing
// the file would break; the log keeps what was committed under its name, and the next open
// of the file recovers it.
void keepCommitsWithTheFile(ConnectionState& state, unsigned gone) {
  // Whenever the connection closes from now on, SQLite neither checkpoints nor removes the log
  // and the index by their names: those may serve another file by now. Its own test of that
  // (whether the main file's name still reaches the file) misses a log or an index replaced
  // beside a file that kept its name.
  (void)sqlite3_db_config(state.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if ((gone & FileWatch::index) && !(gone & FileWatch::log)) return;
  (void)sqlite3_wal_checkpoint_v2(state.db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
}

// Asks whether a name of the connection's files went since the end of the open; if so, keeps
// the commits with the file and says which name went.
Error movedError(ConnectionState& state) {
  const unsigned gone = state.files.check();
  if (gone == FileWatch::none) return {};
  keepCommitsWithTheFile(state, gone);
  return text::errorf("database file %q was moved or removed during the run",
                      state.files.pathOf(gone));
}

// The work of Connection::settle, for the connection's every end.
Ending settleState(ConnectionState& state) {
  if (!state.db) return Ending::close;
  const unsigned gone = state.files.check();
  if (gone == FileWatch::none) return Ending::close;
  keepCommitsWithTheFile(state, gone);
  return Ending::keepOpen;
}

// Steps `stmt` to its end (see stepToEnd). A statement outside any transaction commits by
// itself when it may have written, and is asked only afterwards whether the files moved: its
// commit may already be in a moved file, where the check keeps it (a write that must not land
// there belongs in a transaction, whose commit is asked before). "May have written" is read
// from the file's commit count, which counts other processes' commits too: a statement that
// changed nothing while another process committed is asked as well. One under which nothing
// was committed (a journal mode already set, a table that exists) is not asked: a reader of a
// file replaced by a rename while it opens it reads the file it opened.
Error runToEnd(ConnectionState& state, sqlite3_stmt* stmt) {
  sqlite3* const db = state.db.get();
  const unsigned version = dataVersion(db);
  if (stepToEnd(db, stmt, state.busyTimeout) != SQLITE_DONE) return connectionError(db);
  // Without a read during the open (options that set no journal mode), SQLite makes the log
  // and the index of a WAL file at the first statement after it.
  state.files.takeLateNames();
  if (sqlite3_stmt_readonly(stmt) || !sqlite3_get_autocommit(db) || dataVersion(db) == version)
    return {};
  return movedError(state);
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : state_(other.state_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    state_ = other.state_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    busy_ = std::exchange(other.busy_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() noexcept {
  if (!stmt_) return;
  if (busy_) {
    sqlite3_reset(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  busy_ = nullptr;
}

Error Stmt::bind(std::initializer_list<std::string_view> args) {
  const int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(want) != args.size())
    return text::errorf("sql: expected %d arguments, got %d", want, args.size());
  int i = 0;
  for (const std::string_view arg : args) {
    // A null pointer would bind NULL: an empty text is still a text.
    if (sqlite3_bind_text64(stmt_, ++i, arg.data() ? arg.data() : "", arg.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK)
      return connectionError(state_->db.get());
  }
  return {};
}

std::expected<Result, Error> Stmt::exec(std::initializer_list<std::string_view> args) {
  if (!stmt_) return Result{};
  if (Error err = bind(args); err) {
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
  }
  Error err = runToEnd(*state_, stmt_);
  const Result result{sqlite3_changes64(state_->db.get())};
  sqlite3_reset(stmt_);
  if (err) return std::unexpected(std::move(err));
  return result;
}

// ---- Rows

// A cursor is never retried on BUSY: a reset would start it again and hand out its first rows
// twice.
std::expected<bool, Error> Rows::next() {
  if (done_ || !stmt_.stmt_) return false;
  const int rc = sqlite3_step(stmt_.stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  // Run to its end, the statement has ended its read and holds no lock: it needs no reset
  // before its owner goes.
  if (rc == SQLITE_DONE) return false;
  Error err = connectionError(stmt_.state_->db.get());
  sqlite3_reset(stmt_.stmt_);
  return std::unexpected(std::move(err));
}

Error Rows::scanViews(std::span<std::string_view> out) {
  sqlite3_stmt* const stmt = stmt_.stmt_;
  const int columns = stmt ? sqlite3_column_count(stmt) : 0;
  if (static_cast<std::size_t>(columns) != out.size())
    return text::errorf("sql: expected %d destination arguments in Scan, not %d", columns,
                        out.size());
  for (int i = 0; i < columns; ++i) {
    // Each column call takes the connection's mutex: the type is asked for only when there
    // is no text, to tell a NULL from running out of memory while converting.
    const unsigned char* value = sqlite3_column_text(stmt, i);
    if (!value) {
      if (sqlite3_column_type(stmt, i) != SQLITE_NULL)
        return connectionError(stmt_.state_->db.get());
      const char* name = sqlite3_column_name(stmt, i);
      return text::errorf(
          "sql: Scan error on column index %d, name %q: converting NULL to string is unsupported",
          i, name ? name : "");
    }
    out[static_cast<std::size_t>(i)] =
        std::string_view(reinterpret_cast<const char*>(value),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  }
  return {};
}

// ---- Transaction

Transaction::Transaction(Transaction&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    (void)rollback();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { (void)rollback(); }

std::expected<Stmt, Error> Transaction::prepare(std::string_view sql) {
  if (!state_)
    return std::unexpected(Error("sql: transaction has already been committed or rolled back"));
  return Connection::prepareOn(*state_, sql);
}

Error Transaction::commit() {
  ConnectionState* const state = std::exchange(state_, nullptr);
  if (!state) return Error("sql: transaction has already been committed or rolled back");
  // Asked before the COMMIT, so that nothing is committed into files that moved. A move
  // during the COMMIT is taken to come after it: the next commit, or the end of the run
  // (settle), finds it and keeps the commits with the file.
  if (state->files.check() != FileWatch::none) {
    (void)Connection::execOn(*state, "ROLLBACK");
    return movedError(*state);
  }
  Error err;
  if (auto stmt = Connection::prepareOn(*state, "COMMIT"); !stmt)
    err = stmt.error();
  else if (auto done = stmt->exec({}); !done)
    err = done.error();
  if (!err) return {};
  // The transaction is still open after a failed COMMIT (a busy lock, say): end it, but
  // report why the COMMIT failed.
  (void)Connection::execOn(*state, "ROLLBACK");
  return err;
}

Error Transaction::rollback() {
  ConnectionState* const state = std::exchange(state_, nullptr);
  if (!state || !state->db) return {};
  // After some errors SQLite has already rolled back; a second ROLLBACK then only says so.
  if (sqlite3_get_autocommit(state->db.get())) return {};
  auto done = Connection::execOn(*state, "ROLLBACK");
  return done ? Error() : done.error();
}

// ---- Connection

ConnectionState::~ConnectionState() { (void)settleState(*this); }

Connection::Connection(std::unique_ptr<ConnectionState> state) noexcept
    : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(std::string_view dsn, IfMissing ifMissing) {
  auto cfg = parseConnectionString(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  return open(*cfg, ifMissing);
}

std::expected<Connection, Error> Connection::open(const Config& config, IfMissing ifMissing) {
  if (sqlite3_threadsafe() == 0)
    return std::unexpected(Error("sqlite library was not compiled for thread-safe operation"));
  // SQLite takes the timeout as an int, and would take a larger one as 0 and not wait at all;
  // clamped once here, the retries of stepToEnd add it to the clock without overflow.
  const std::int64_t busyTimeout = std::clamp<std::int64_t>(config.busyTimeout, 0, maxBusyTimeout);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI |
                    (ifMissing == IfMissing::create ? SQLITE_OPEN_CREATE : 0) |
                    (config.noMutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(config.fileName.c_str(), &raw, flags,
                                 config.vfs.empty() ? nullptr : config.vfs.c_str());
  // Owned from here on, even when the open failed: a failure closes it on return.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    // Refused the creation, SQLite has tried read-only too; ENOENT is then the file's own.
    const bool missing = ifMissing == IfMissing::fail && db &&
                         (sqlite3_extended_errcode(raw) & 0xff) == SQLITE_CANTOPEN &&
                         sqlite3_system_errno(raw) == ENOENT;
    return std::unexpected(
        missing ? text::errorf("database file %q does not exist", pathOfFileName(config.fileName))
                : connectionError(raw));
  }
  // Before any statement: triggers, views and defaults of a file made elsewhere may call only
  // functions without side effects.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)
    return std::unexpected(connectionError(raw));
  // Before the first read, which joins the log and index beside the file's name: after a move
  // or a second name they may serve another file, or the file another log.
  if (Error err = refuseForeignLog(raw, busyTimeout); err) return std::unexpected(std::move(err));
  Connection conn(std::unique_ptr<ConnectionState>(
      new ConnectionState{std::move(db), config.beginStatement, busyTimeout, {}, {}}));
  const auto run = [&conn](const std::string& sql) -> Error {
    auto done = conn.exec(sql);
    return done ? Error() : done.error();
  };

  if (Error err = run(text::format("PRAGMA busy_timeout = %d;", busyTimeout)); err)
    return std::unexpected(std::move(err));
  if (!config.saltedCrypt.empty())
    return std::unexpected(text::errorf("_auth_crypt=%s, requires _auth_salt", config.saltedCrypt));
  if (config.autoVacuum) {
    if (Error err = run(text::format("PRAGMA auto_vacuum = %d;", *config.autoVacuum)); err)
      return std::unexpected(std::move(err));
  }
  if (config.auth) {
    if (config.authUser.empty())
      return std::unexpected(
          Error("Missing '_auth_user' while user authentication was requested with '_auth'"));
    if (config.authPass.empty())
      return std::unexpected(
          Error("Missing '_auth_pass' while user authentication was requested with '_auth'"));
    // This SQLite has no user authentication: going on would hand out the database to
    // anyone as if the credentials had been checked.
    return std::unexpected(
        Error("User authentication was requested with '_auth', but it is not available in this "
              "build: no credentials can be checked, so the database is not opened"));
  }
  for (const std::string& pragma : config.pragmas)
    if (Error err = run(pragma); err) return std::unexpected(std::move(err));
  conn.state_->files = FileWatch::start(raw);
  return conn;
}

Error Connection::close() {
  if (!state_ || !state_->db) return {};
  (void)settleState(*state_);
  state_->cache.clear();
  if (sqlite3_close(state_->db.get()) == SQLITE_OK) {
    (void)state_->db.release();
    return {};
  }
  // A statement of this connection is still owned somewhere: report it, and let SQLite
  // close the connection once that statement is gone.
  Error err = connectionError(state_->db.get());
  state_->db.reset();
  return err;
}

std::expected<Stmt, Error> Connection::prepareOn(ConnectionState& state, std::string_view sql) {
  sqlite3* const db = state.db.get();
  if (!db) return std::unexpected(Error("sql: database is closed"));
  bool taken = false;
  for (const auto& slot : state.cache) {
    if (slot->sql != sql) continue;
    if (!slot->busy) {
      slot->busy = true;
      return Stmt(&state, slot->stmt.get(), &slot->busy);
    }
    taken = true;
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    taken ? 0 : SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(connectionError(db));
  if (taken || !stmt) return Stmt(&state, stmt.release(), nullptr);
  state.cache.push_back(
      std::make_unique<CachedStmt>(CachedStmt{std::string(sql), std::move(stmt), true}));
  return Stmt(&state, raw, &state.cache.back()->busy);
}

// Runs every statement of `sql` to its end, without keeping any of them.
std::expected<Result, Error> Connection::execOn(ConnectionState& state, std::string_view sql) {
  sqlite3* const db = state.db.get();
  if (!db) return std::unexpected(Error("sql: database is closed"));
  Result result;
  const char* rest = sql.data();
  const char* const end = rest + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &raw, &tail) != SQLITE_OK)
      return std::unexpected(connectionError(db));
    if (!raw) break;  // only white space or comments left
    const std::unique_ptr<sqlite3_stmt, Finalizer> stmt(raw);
    if (Error err = runToEnd(state, raw)) return std::unexpected(std::move(err));
    result.rowsAffected = sqlite3_changes64(db);
    rest = tail;
  }
  return result;
}

Ending Connection::settle() { return state_ ? settleState(*state_) : Ending::close; }

std::expected<Result, Error> Connection::exec(std::string_view sql) {
  if (!state_) return std::unexpected(Error("sql: database is closed"));
  return execOn(*state_, sql);
}

std::expected<Stmt, Error> Connection::prepare(std::string_view sql) {
  if (!state_) return std::unexpected(Error("sql: database is closed"));
  return prepareOn(*state_, sql);
}

std::expected<Rows, Error> Connection::query(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return Rows(std::move(*stmt));
}

std::expected<Transaction, Error> Connection::begin() {
  if (!state_) return std::unexpected(Error("sql: database is closed"));
  auto stmt = prepareOn(*state_, state_->beginStatement);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->exec({}); !r) return std::unexpected(r.error());
  return Transaction(state_.get());
}

sqlite3* Connection::handle() const noexcept { return state_ ? state_->db.get() : nullptr; }

}  // namespace sql
