/*
 * Wraps the SQLite C interface in two move-only handles. Database owns a connection and Statement
 * owns a prepared statement, along with its connection pointer for error text. Each closes or
 * finalizes its handle in its destructor, and a moved-from object holds null and releases nothing.
 * Failures become base::Error values carrying SQLite's own message.
 */
#include "history/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace ostrel::history {

base::Error sqliteError(sqlite3* db, const std::string& what) {
  // The handle is null only when SQLite could not allocate a connection.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return base::Error(what + ": " + message);
}

base::Result<Database> Database::open(const std::string& path, OpenMode mode) {
  // NOFOLLOW refuses a path that is a symbolic link, and EXRESCODE turns on extended result codes.
  // With no CREATE flag, a missing file fails to open.
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE |
              (mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even on failure, so the message is read first and the handle
    // is then closed.
    base::Error error = sqliteError(db, "open " + path);
    sqlite3_close_v2(db);
    return base::fail(std::move(error));
  }
  // A busy writer holds its lock for one short transaction; waiting beats failing.
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection already held is closed before the other one is taken.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}
Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Status Database::exec(std::string_view sql) {
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::fail(sqliteError(db_, "history store"));
  }
  return {};
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled, and any text after it is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return base::fail(sqliteError(db_, "history store"));
  }
  return Statement(db_, stmt);
}

base::Result<int64_t> Database::queryInt(std::string_view sql) {
  // Reads column 0 of the first row; a query that returns no rows is an error. The statement is
  // finalized when it goes out of scope.
  auto stmt = prepare(sql);
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  if (!*row) return base::fail("history store: no answer to " + std::string(sql));
  return stmt->integer(0);
}

// Counts rows changed by the latest INSERT, UPDATE or DELETE on this connection.
int64_t Database::changes() const { return sqlite3_changes64(db_); }

// With extended codes on, the low 8 bits give the primary result code.
int Database::lastErrorCode() const { return db_ != nullptr ? (sqlite3_errcode(db_) & 0xFF) : SQLITE_NOMEM; }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the bind.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

// Returns true when a row is ready and false when the statement is done.
base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(sqliteError(db_, "history store"));
}

base::Status Statement::run() {
  // Steps until done and discards any rows. The statement is reset on success and on failure, so
  // it can be reused.
  for (;;) {
    auto row = step();
    if (!row) {
      reset();
      return base::fail(row.error());
    }
    if (!*row) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Bindings are cleared too, so every parameter must be bound again before the next run; unbound
  // ones read as NULL.
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
std::string Statement::text(int column) const {
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  // NULL and empty text both come back as "", so isNull is what tells them apart.
  if (value == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}
bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace ostrel::history
