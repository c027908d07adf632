#pragma once
// The store's tables. The file says which program wrote it (its application id) and in
// which schema version (its user version); versions only grow, each by a migration
// written here, and a file of a newer version is left alone.

#include <cstdint>

#include "base/error.h"
#include "history/sqlite.h"

namespace ostrel::history {

// "Ostr" in ASCII: the application id of every store this program writes.
inline constexpr int64_t kApplicationId = 0x4F737472;
inline constexpr int64_t kSchemaVersion = 2;

enum class FileKind {
  ours,     // a store of ours (or an empty file), at a version this program knows
  newer,    // a store of ours written by a newer program
  foreign,  // an SQLite database of something else
};

// What the open file holds; the caller decides what to do with a foreign one.
base::Result<FileKind> inspectFile(Database& db, int64_t* version);

// Brings a store of ours (or an empty file) up to kSchemaVersion, in one transaction.
base::Status migrate(Database& db);

}  // namespace ostrel::history
