#pragma once
// The history store: one SQLite file (WAL journal) that one engine writes, holding a
// lock file beside it, while any number of readers read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/private_files.h"
#include "history/filters.h"
#include "history/records.h"
#include "history/sqlite.h"

namespace ostrel::history {

struct Limits {
  std::chrono::hours maxAge{24 * 30};
  int64_t maxBytes = int64_t{256} << 20;
};

// The space the journal may take before it is folded back into the file; kept inside
// the size limit.
int64_t journalAllowance(int64_t maxBytes);

class Store;

struct OpenedStore {
  std::unique_ptr<Store> store;
  // Set when an unreadable or foreign file was found at the path and moved aside: the
  // words of the record that says so.
  std::optional<std::string> movedAside;
};

// The failures a caller tells apart: the store is another engine's, or newer than us.
bool isStoreHeld(const base::Error& error);
bool isStoreNewer(const base::Error& error);

class Store {
 public:
  // For the engine: refuses a folder or file that is a link or (POSIX) writable by
  // others, takes the lock, makes the files private, moves an unreadable or foreign file
  // aside, and migrates. `limits` sizes the journal.
  static base::Result<OpenedStore> openForWriting(const std::string& path, const Limits& limits);
  // For readers: read-only, without the lock; "no history store at <path>" when absent.
  static base::Result<std::unique_ptr<Store>> openForReading(const std::string& path);

  ~Store();

  const std::string& path() const { return path_; }

  // The batch in one transaction; nothing of it when it fails.
  base::Status write(const Batch& batch);
  // Marks every open sighting as seen at `now`: run now and then, so that one still open
  // when the engine is killed keeps a recent last sighting.
  base::Status touchOpenSightings(base::Time now);
  // At the writer's end: what is open was last seen now, and is not known to be open
  // any longer.
  base::Status closeOpenSightings(base::Time now);
  // Deletes one step of what is older than the age limit or, oldest first, over the size
  // limit; true when it deleted something and more may be left. Without byAge only the
  // size is looked at, which costs no query of the tables.
  base::Result<bool> pruneStep(const Limits& limits, base::Time now, bool byAge = true);
  // Folds the journal back into the file and empties it when it holds more than
  // `allowance` bytes (and no reader still needs it).
  base::Status foldJournal(int64_t allowance);
  // The file and its journal together, in bytes, and what of that is in use.
  base::Result<int64_t> sizeBytes();
  base::Result<int64_t> usedBytes();

  // The newest id of any entry; 0 for an empty store.
  base::Result<int64_t> lastId();
  // The newest timeline records, newest first.
  base::Result<std::vector<Record>> timeline(size_t limit);
  base::Result<Page<Entry>> entries(const Filters& filters);
  base::Result<Page<Sighting>> sightings(const Filters& filters);
  // The capture figures over [since, until], oldest first, at most maxPoints of them
  // (each equal slice of the range giving its highest figures when there are more).
  base::Result<std::vector<ListenerCounts>> listeners(base::Time since, base::Time until, size_t maxPoints);

  // SQLite's primary code of the last failure, to tell a full disk from the rest.
  int lastErrorCode() const { return db_.lastErrorCode(); }
  static bool isDiskFull(int code);

 private:
  Store(std::string path, Database db, base::ExclusiveLock lock);

  struct Statements;
  std::string path_;
  Database db_;
  base::ExclusiveLock lock_;
  std::unique_ptr<Statements> statements_;  // prepared once, for the writer
};

}  // namespace ostrel::history
