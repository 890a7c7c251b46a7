#pragma once

// A thin RAII layer over the SQLite C interface: a connection and prepared statements with
// bound parameters. Every SQL text here is a constant of this library; values from outside
// only ever travel as bound parameters.

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace recording::detail {

class database {
 public:
  // Opens path; read_only opens without creating or writing. Throws error "PATH: what".
  database(const std::string& path, bool read_only);
  // Opens the file an SQLite URI names ("file:...?mode=ro"); messages name path.
  database(const std::string& path, const std::string& uri);
  database(const database&) = delete;
  database& operator=(const database&) = delete;
  ~database();

  // Runs SQL without results (pragmas, schema, BEGIN/COMMIT). Throws error.
  void exec(const char* sql);
  // Throws error "PATH: what: SQLite's message" for a result code that is not OK/ROW/DONE.
  void check(int code, const char* what) const;

  // Returns the rowid of the last row inserted.
  std::int64_t last_insert_id() const;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

class statement {
 public:
  statement(database& db, const char* sql);
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  ~statement();

  // Binds parameter i (from 1); returns *this so binds chain.
  statement& bind(int i, std::int64_t value);
  statement& bind(int i, double value);
  statement& bind(int i, std::string_view text);
  statement& bind_blob(int i, const void* data, std::size_t bytes);
  statement& bind_null(int i);

  // Runs one step: true with a row to read, false when done. Throws error.
  bool step();
  // Runs the statement to its end and resets it for the next binds.
  void run();
  void reset();

  bool is_null(int column) const;
  // Returns SQLite's type of the column's value (SQLITE_INTEGER, ..., SQLITE_NULL).
  int type(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string_view blob(int column) const;  // valid until the next step

 private:
  database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace recording::detail
