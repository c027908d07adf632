// Opening the store: the file checks, the lock, the journal settings, and what is done
// with a file that is not a store of ours.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "history/schema.h"
#include "history/store.h"
#include "history/store_statements.h"

namespace ostrel::history {

namespace {

const base::Error kStoreHeld = base::Error::sentinel("history store held by another engine");
const base::Error kStoreNewer = base::Error::sentinel("history store newer than this program");

constexpr std::string_view kSqliteHeader("SQLite format 3\0", 16);

// The first bytes of the file; a foreign or damaged file shows itself there first.
std::string fileHead(const std::string& path) {
  std::ifstream in(base::pathFromUtf8(path), std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// "20261216T160302Z": a time that may stand in a file name on every system.
std::string fileStamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Moves the file and its journal out of the way under one new name; the new name of
// the file on success.
base::Result<std::string> moveAside(const std::string& path) {
  std::string aside = path + ".corrupt-" + fileStamp();
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(base::pathFromUtf8(aside), ec); ++n) {
    aside = path + ".corrupt-" + fileStamp() + "-" + std::to_string(n);
  }
  std::filesystem::rename(base::pathFromUtf8(path), base::pathFromUtf8(aside), ec);
  if (ec) return base::fail("move " + path + " aside: " + ec.message());
  // A journal with something in it belongs with the file; an empty one is only ours.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    auto from = base::pathFromUtf8(path + suffix);
    if (std::filesystem::file_size(from, ignored) > 0 && !ignored) {
      std::filesystem::rename(from, base::pathFromUtf8(aside + suffix), ignored);
    } else {
      std::filesystem::remove(from, ignored);
    }
  }
  return aside;
}

base::Status checkFiles(const std::string& path) {
  if (auto folder = base::checkPrivateFolder(base::folderOf(path)); !folder) return base::fail(folder.error());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto checked = base::checkPrivateFile(path + suffix); !checked) return base::fail(checked.error());
  }
  return {};
}

base::Status makeFiles(const std::string& path) {
  // Made private by us before SQLite opens them: the journal files it would make itself
  // would take what the folder passes on (on Windows) instead.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto made = base::ensurePrivateFile(path + suffix); !made) return base::fail(made.error());
  }
  return {};
}

base::Status configure(Database& db, const Limits& limits) {
  // The journal file stays when the last connection closes, so it keeps the access it
  // was made with; it is cut back to its allowance after each checkpoint.
  int persist = 1;
  sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  int64_t allowance = journalAllowance(limits.maxBytes);
  std::string pragmas =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
      " PRAGMA journal_size_limit = " +
      std::to_string(allowance) +
      "; PRAGMA wal_autocheckpoint = " + std::to_string(std::max<int64_t>(16, allowance / 4096 / 2)) + ";";
  if (auto set = db.exec(pragmas); !set) return set;
  auto mode = db.prepare("PRAGMA journal_mode");
  if (!mode) return base::fail(mode.error());
  if (auto row = mode->step(); !row || !*row || mode->text(0) != "wal") {
    return base::fail("history store: the WAL journal could not be turned on");
  }
  return {};
}

// Why the open file is not a usable store of ours, or nothing when it is; an error
// only for a failure of the system (a full disk, say), not of the file.
base::Result<std::optional<std::string>> damage(Database& db, int64_t* version, FileKind* kind) {
  auto inspected = inspectFile(db, version);
  if (!inspected) {
    if (db.lastErrorCode() == SQLITE_NOTADB || db.lastErrorCode() == SQLITE_CORRUPT) {
      return std::optional<std::string>(inspected.error().message());
    }
    return base::fail(inspected.error());
  }
  *kind = *inspected;
  if (*kind == FileKind::foreign) return std::optional<std::string>("the file is not an Ostrel history store");
  if (*kind == FileKind::newer) return std::optional<std::string>();
  auto check = db.prepare("PRAGMA quick_check(1)");
  if (!check) return std::optional<std::string>(check.error().message());
  auto row = check->step();
  if (!row) return std::optional<std::string>(row.error().message());
  if (!*row || check->text(0) != "ok") return std::optional<std::string>("integrity check: " + check->text(0));
  return std::optional<std::string>();
}

}  // namespace

bool isStoreHeld(const base::Error& error) { return error.is(kStoreHeld); }
bool isStoreNewer(const base::Error& error) { return error.is(kStoreNewer); }

int64_t journalAllowance(int64_t maxBytes) {
  return std::clamp<int64_t>(maxBytes / 16, int64_t{64} << 10, int64_t{4} << 20);
}

Store::Store(std::string path, Database db, base::ExclusiveLock lock)
    : path_(std::move(path)), db_(std::move(db)), lock_(std::move(lock)) {}
Store::~Store() = default;

base::Result<OpenedStore> Store::openForWriting(const std::string& path, const Limits& limits) {
  if (auto checked = checkFiles(path); !checked) return base::fail(checked.error());
  auto lock = base::lockExclusively(path + ".lock");
  if (!lock) {
    if (base::isLockHeld(lock.error())) {
      return base::fail(base::Error::wrap("history store " + path + " is in use by another engine", kStoreHeld));
    }
    return base::fail(lock.error());
  }
  OpenedStore opened;
  for (int attempt = 0;; ++attempt) {
    if (auto made = makeFiles(path); !made) return base::fail(made.error());
    std::optional<std::string> why;
    std::string head = fileHead(path);
    if (!head.empty() && head != kSqliteHeader) why = "the file is not an SQLite database";
    std::optional<Database> db;
    int64_t version = 0;
    FileKind kind = FileKind::ours;
    if (!why) {
      auto open = Database::open(path, OpenMode::readWrite);
      if (!open) return base::fail(open.error());
      db = std::move(*open);
      if (auto set = configure(*db, limits); !set) {
        if (db->lastErrorCode() != SQLITE_NOTADB && db->lastErrorCode() != SQLITE_CORRUPT)
          return base::fail(set.error());
        why = set.error().message();
      }
    }
    if (!why) {
      auto found = damage(*db, &version, &kind);
      if (!found) return base::fail(found.error());
      why = *found;
    }
    if (!why && kind == FileKind::newer) {
      return base::fail(base::Error::wrap("history store " + path + " was written by a newer Ostrel (schema version " +
                                              std::to_string(version) + "; this program knows up to " +
                                              std::to_string(kSchemaVersion) + ")",
                                          kStoreNewer));
    }
    if (why) {
      db.reset();
      if (attempt > 0) return base::fail("history store " + path + ": " + *why);
      auto aside = moveAside(path);
      if (!aside) return base::fail(aside.error());
      opened.movedAside = "History store " + path + " could not be used (" + *why + "); it was moved aside to " +
                          *aside + " and a new store was started.";
      continue;
    }
    if (auto migrated = migrate(*db); !migrated) return base::fail(migrated.error());
    // Nothing is known to be open until the engine's first capture says so.
    if (auto reset = db->exec("UPDATE sightings SET open_count = 0 WHERE open_count > 0"); !reset) {
      return base::fail(reset.error());
    }
    std::unique_ptr<Store> store(new Store(path, std::move(*db), std::move(*lock)));
    auto statements = Statements::prepare(store->db_);
    if (!statements) return base::fail(statements.error());
    store->statements_ = std::move(*statements);
    opened.store = std::move(store);
    return opened;
  }
}

base::Result<std::unique_ptr<Store>> Store::openForReading(const std::string& path) {
  auto exists = base::checkPrivateFile(path);
  if (!exists) return base::fail(exists.error());
  if (!*exists) return base::fail("no history store at " + path);
  auto db = Database::open(path, OpenMode::readOnly);
  if (!db) return base::fail(db.error());
  int64_t version = 0;
  auto kind = inspectFile(*db, &version);
  if (!kind) return base::fail(kind.error());
  if (*kind == FileKind::foreign) return base::fail(path + " is not an Ostrel history store");
  if (*kind == FileKind::newer) {
    return base::fail(base::Error::wrap("history store " + path + " was written by a newer Ostrel (schema version " +
                                            std::to_string(version) + "; this program knows up to " +
                                            std::to_string(kSchemaVersion) + ")",
                                        kStoreNewer));
  }
  if (version == 0) return base::fail(path + " holds no history yet");
  return std::unique_ptr<Store>(new Store(path, std::move(*db), base::ExclusiveLock()));
}

bool Store::isDiskFull(int code) { return code == SQLITE_FULL || code == SQLITE_IOERR; }

}  // namespace ostrel::history
