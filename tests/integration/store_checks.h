#pragma once
// Looks into a history store file directly, as SQLite reads it, when no engine has it.

#include <string>

#include "history/sqlite.h"

namespace ostrel::testing {

// "ok" for a sound file; else what SQLite found or why the file could not be read.
inline std::string storeIntegrity(const std::string& path) {
  auto db = history::Database::open(path, history::OpenMode::readWrite);
  if (!db) return db.error().message();
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return check.error().message();
  auto row = check->step();
  if (!row || !*row) return "no answer";
  return check->text(0);
}

// The records and events in the store; -1 when it cannot be read.
inline int64_t storedEntries(const std::string& path) {
  auto db = history::Database::open(path, history::OpenMode::readOnly);
  if (!db) return -1;
  auto n = db->queryInt("SELECT count(*) FROM entries");
  return n ? *n : -1;
}

}  // namespace ostrel::testing
