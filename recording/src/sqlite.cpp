/*
 * Wraps SQLite calls so that failures surface as exceptions naming the file. Result codes from
 * statements go through the connection's check(), which reads the message SQLite keeps on that
 * connection. A statement is prepared once, then bound, stepped and reset as often as needed, and
 * it must be gone before its database is.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

#include "recording/schema.hpp"

namespace recording::detail {

namespace {

sqlite3* open(const std::string& path, const char* name, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so callers must not use one connection
  // from two threads at once. Neither constructor passes the CREATE flag, so a missing path is an
  // error.
  const int code = sqlite3_open_v2(name, &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed; the text
    // is copied first.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    throw error(path + ": cannot open: " + message);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another process (a reader beside the recorder) may hold a lock for a moment.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

database::database(const std::string& path, bool read_only)
    : db_(open(path, path.c_str(), read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE)),
      path_(path) {}

database::database(const std::string& path, const std::string& uri)
    : db_(open(path, uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)), path_(path) {}

// SQLite refuses to close a connection that still has prepared statements, so they have to be
// destroyed earlier.
database::~database() {
  sqlite3_close(db_);
}

std::int64_t database::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_);
}

void database::exec(const char* sql) {
  check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
}

void database::check(int code, const char* what) const {
  // Extended codes keep the primary code in the low byte: 1034, a failed fsync, gives 10, the
  // general I/O error.
  const int primary = code & 0xff;
  if (primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE) return;
  std::string message = sqlite3_errmsg(db_);
  if (primary == SQLITE_FULL) message = "the disk is full";
  throw error(path_ + ": " + what + ": " + message);
}

statement::statement(database& db, const char* sql) : db_(db) {
  db_.check(sqlite3_prepare_v2(db_.handle(), sql, -1, &stmt_, nullptr), "cannot read");
}

statement::~statement() {
  sqlite3_finalize(stmt_);
}

statement& statement::bind(int i, std::int64_t value) {
  db_.check(sqlite3_bind_int64(stmt_, i, value), "bind");
  return *this;
}
// SQLite stores a NaN as NULL; the writer uses this for an unknown end time.
statement& statement::bind(int i, double value) {
  db_.check(sqlite3_bind_double(stmt_, i, value), "bind");
  return *this;
}
statement& statement::bind(int i, std::string_view text) {
  // TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before the statement
  // runs.
  db_.check(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
            "bind");
  return *this;
}
statement& statement::bind_blob(int i, const void* data, std::size_t bytes) {
  // A zero-length blob stays a blob, not NULL.
  static const char empty = 0;
  db_.check(sqlite3_bind_blob64(stmt_, i, bytes == 0 ? &empty : data, bytes, SQLITE_TRANSIENT),
            "bind");
  return *this;
}
statement& statement::bind_null(int i) {
  db_.check(sqlite3_bind_null(stmt_, i), "bind");
  return *this;
}

bool statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Resetting first ends the failed execution, so the statement holds no locks while the exception
  // travels.
  sqlite3_reset(stmt_);
  db_.check(code, "cannot read");
  return false;
}

// One step completes an INSERT or UPDATE. The reset keeps the bindings, so a parameter not bound
// again repeats its last value.
void statement::run() {
  const int code = sqlite3_step(stmt_);
  sqlite3_reset(stmt_);
  if (code != SQLITE_DONE && code != SQLITE_ROW) db_.check(code, "cannot write");
}

void statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
int statement::type(int column) const {
  return sqlite3_column_type(stmt_, column);
}
std::int64_t statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}
std::string statement::text(int column) const {
  // The text call may convert the value, so it must come before the byte count. NULL reads as an
  // empty string; is_null() tells them apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p == nullptr
             ? std::string()
             : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
// The view points into SQLite's own memory. NULL and a zero-length blob both give an empty view.
std::string_view statement::blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p == nullptr
             ? std::string_view()
             : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace recording::detail
