// The floor: the same work as quorvane's commands with nothing in between. The same SQLite
// calls and pragmas, the same random source, SHA-256 and Base64, the same lines written with
// one write(2) each; no command tree, no layers, each statement prepared once.
//
//   floor new <db> <params-unused> <buckets> <n>
//   floor list <db>
//   floor delete-bucket <db> <bucket>
//   floor fill <db> <rows> <buckets>     (test data: rows spread over that many buckets)
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void die(sqlite3* db, const char* what) {
  // A null db means the failure did not come from SQLite, as with getrandom, and leaves the text
  // after the colon empty.
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void writeLine(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line: if it accepts 40 of 100 bytes, the next pass sends the
    // other 60.
    const ssize_t n = write(1, rest.data(), rest.size());
    if (n < 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// JSON string escaping of the few characters these messages can hold.
void appendJson(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

// Builds the whole line before writing, so it normally goes out in a single call. The level is
// copied unescaped and must need no escaping; the message is escaped.
void logLine(const char* level, std::string_view message) {
  std::string line = "{\"level\":\"";
  line += level;
  line += "\",\"message\":\"";
  appendJson(line, message);
  line += "\"}\n";
  writeLine(line);
}

std::string base64(const unsigned char* p, size_t n) {
  // Every started group of 3 bytes becomes 4 characters: 16 bytes give 4 * (18 / 3) = 24, and a
  // 32-byte digest gives 44. EVP_EncodeBlock also writes a closing NUL, which lands on the
  // string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  if (n) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

void escapeQuery(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  // Unsigned bytes matter here: isalnum must not get a negative value, and c >> 4 must stay within
  // 0 to 15 to index hex. For example '+' (0x2B) becomes %2B, which keeps it distinct from an
  // encoded space.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

sqlite3* open(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          path, &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
          nullptr) != SQLITE_OK)
    die(db, "open");
  // The busy timeout comes first so that the later statements, such as the switch to WAL, wait up
  // to 5 seconds for a lock held by another connection.
  for (const char* sql :
       {"PRAGMA busy_timeout = 5000;", "PRAGMA foreign_keys = 1;", "PRAGMA journal_mode = WAL;",
        "PRAGMA locking_mode = NORMAL;", "PRAGMA synchronous = NORMAL;",
        "CREATE TABLE IF NOT EXISTS tokens (\n\t\t\t\t\t  key TEXT PRIMARY KEY "
        "NOT NULL,\n\t\t\t\t\t  buckets TEXT NOT NULL)"})
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, sql);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, sql);
}

int cmdNew(sqlite3* db, std::string_view buckets, long n) {
  logLine("warn",
          "Please keep in mind that invite tokens are saved as hash and can only printed once!");
  const std::string cert = "MCowBQYDK2VwAyEA7Hq+Vt1nL/4bXo0fQ2kWmR9sZcJpUe3aTgY6hLdN8vI=+/intro012";
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO tokens(key, buckets) VALUES(?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK)
    die(db, "prepare");
  // Each token has its own transaction, so those committed before a failure stay in the table. A
  // count of zero or less writes only the warning.
  for (long i = 0; i < n; ++i) {
    unsigned char random[16];
    // An error (-1) turns into a huge unsigned value in this comparison, so it is caught just like
    // a short read.
    if (getrandom(random, sizeof random, 0) != sizeof random) die(nullptr, "getrandom");
    const std::string token = "dravonik_" + base64(random, sizeof random);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest covers the whole token text, prefix included, not the 16 random bytes. A lookup
    // has to hash the same 33 characters.
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    const std::string hash = base64(digest, sizeof digest);
    logLine("debug", "SHA265 hashed and base64 encoded invite token (saved in db): " + hash);
    logLine("info",
            "Generated invite token " + token + " for buckets \"" + std::string(buckets) + "\"");
    std::string url = "Invite code: tarnvexintro://203.0.113.7:8443/?cert=";
    escapeQuery(url, cert);
    url += "&fqdn=intro.example.net&kcp=1&auth=";
    escapeQuery(url, token);
    logLine("info", url);
    exec(db, "BEGIN");
    // SQLITE_STATIC makes no copy, so hash must outlive the step below; the next pass binds its
    // own hash before stepping again.
    sqlite3_bind_text(insert, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, buckets.data(), static_cast<int>(buckets.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die(db, "insert");
    // Without the reset, the binds of the next pass would be refused as misuse.
    sqlite3_reset(insert);
    exec(db, "COMMIT");
    logLine("debug", "Successfully inserted invite token to database");
  }
  sqlite3_finalize(insert);
  return 0;
}

// Right-aligns s in 60 bytes: a 44-character hash gets 16 spaces in front, and longer text is kept
// whole.
void appendPadded(std::string& out, std::string_view s) {
  if (s.size() < 60) out.append(60 - s.size(), ' ');
  out += s;
}

int cmdList(sqlite3* db) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM tokens", -1, &select, nullptr) != SQLITE_OK)
    die(db, "prepare");
  // The whole list first, then the lines, as the tool does.
  std::string all;
  // Offsets rather than pointers or views, because all may move its buffer as it grows.
  std::vector<std::pair<size_t, size_t>> spans;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const size_t start = all.size();
    all.append(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
               static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    // The NUL marks where the key ends and the bucket list begins; the loop below splits each row
    // at the first one.
    all += '\0';
    all.append(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
               static_cast<size_t>(sqlite3_column_bytes(select, 1)));
    spans.emplace_back(start, all.size());
  }
  sqlite3_finalize(select);
  std::string header;
  appendPadded(header, "invite token (hashed)");
  logLine("info", header + " buckets");
  std::string message;
  for (auto [start, end] : spans) {
    std::string_view row(all.data() + start, end - start);
    const size_t nul = row.find('\0');
    message.clear();
    appendPadded(message, row.substr(0, nul));
    message += ' ';
    // The stored list "a,b" is shown as "a b".
    for (char c : row.substr(nul + 1)) message += c == ',' ? ' ' : c;
    logLine("info", message);
  }
  return 0;
}

int cmdDeleteBucket(sqlite3* db, std::string_view bucket) {
  exec(db, "BEGIN");
  sqlite3_stmt* del = nullptr;
  // Wrapping both sides in commas matches whole names only: "b" is not found in ",a,bc,". The
  // second condition rejects a name that holds a comma, since "a,bc" would otherwise match two
  // neighbouring entries. A match removes the whole row, whatever other buckets it lists.
  if (sqlite3_prepare_v2(db,
                         "DELETE FROM tokens WHERE instr(',' || buckets || ',', ',' || ?1 || "
                         "',') > 0 AND instr(?1, ',') = 0",
                         -1, &del, nullptr) != SQLITE_OK)
    die(db, "prepare");
  sqlite3_bind_text(del, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
  if (sqlite3_step(del) != SQLITE_DONE) die(db, "delete");
  const long long changed = sqlite3_changes64(db);
  sqlite3_finalize(del);
  exec(db, "COMMIT");
  logLine("info", "Successfully deleted " + std::to_string(changed) +
                      " invite token(s) with bucket \"" + std::string(bucket) + "\"");
  return 0;
}

int cmdFill(sqlite3* db, long rows, long buckets) {
  // One transaction around all rows saves a commit per row, and a failed insert leaves none of
  // them behind.
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO tokens(key, buckets) VALUES(?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK)
    die(db, "prepare");
  for (long i = 0; i < rows; ++i) {
    // The keys depend only on the row number, so a second fill of the same database hits the
    // primary key at row 0 and stops.
    const std::string text = "row" + std::to_string(i);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    const std::string hash = base64(digest, sizeof digest);
    // With 3 buckets, rows 0, 3 and 6 get "bucket0,all". The shared "all" lets one delete-bucket
    // match every filled row.
    const std::string bucket = "bucket" + std::to_string(i % buckets) + ",all";
    sqlite3_bind_text(insert, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, bucket.data(), static_cast<int>(bucket.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor new|list|delete-bucket|fill <db> ...\n");
    return 2;
  }
  const std::string_view command = argv[1];
  // The database is opened, and created if needed, before the command is checked, so even an
  // unknown command leaves a file with the table.
  sqlite3* db = open(argv[2]);
  // Stays 2, the usage status, when the command is unknown or its argument count does not fit.
  int rc = 2;
  if (command == "new" && argc == 6)
    rc = cmdNew(db, argv[4], std::atol(argv[5]));
  else if (command == "list")
    rc = cmdList(db);
  else if (command == "delete-bucket" && argc == 4)
    rc = cmdDeleteBucket(db, argv[3]);
  else if (command == "fill" && argc == 5)
    rc = cmdFill(db, std::atol(argv[3]), std::atol(argv[4]));
  sqlite3_close(db);
  return rc;
}
