#pragma once
// A narrow hold on SQLite for the store: one connection, prepared statements with bound
// parameters (the only way a value reaches SQL here), and errors worded as SQLite words
// them. sqlite3.h stays out of every other header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::history {

enum class OpenMode { readWrite, readOnly };

class Statement;

class Database {
 public:
  // Opens an existing file (never creating one, never through a symbolic link).
  static base::Result<Database> open(const std::string& path, OpenMode mode);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs SQL text of our own, which may hold several statements and no values.
  base::Status exec(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);
  // The single integer a PRAGMA or query of our own answers.
  base::Result<int64_t> queryInt(std::string_view sql);

  // Rows changed by the last statement that changed any.
  int64_t changes() const;
  // SQLite's primary result code of the last failure (SQLITE_FULL, SQLITE_CORRUPT ...).
  int lastErrorCode() const;
  bool valid() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in SQLite.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindNull(int index);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }

  // One step: true while a row is there, false when done; an error otherwise.
  base::Result<bool> step();
  // Steps to the end of a statement that returns no rows.
  base::Status run();
  // Ready for the next use with new parameters.
  void reset();

  int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The error of the last failure on db, as "<what>: <SQLite's message>".
base::Error sqliteError(sqlite3* db, const std::string& what);

}  // namespace ostrel::history
