#include "history/schema.h"

#include <string>

namespace ostrel::history {

namespace {

// Version 1. Times are nanoseconds since 1970 in UTC. `entries` holds timeline records
// (kind 0) and socket events (kind 1) in one sequence of ids, so that one ordering
// lists both newest first; the socket columns are null on records. An event is its own
// line in the timeline (`in_timeline` 1) unless the timeline counted it into a record
// of its own (a connection to the engine's port). Every index costs each of the
// thousands of rows a flood writes a second, so there are only those the queries need.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE entries(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  type TEXT NOT NULL,
  severity TEXT NOT NULL,
  message TEXT NOT NULL,
  data TEXT,
  protocol TEXT,
  local_address TEXT,
  local_port INTEGER,
  remote_address TEXT,
  remote_port INTEGER,
  state TEXT,
  old_state TEXT,
  new_state TEXT,
  pid INTEGER,
  process_name TEXT,
  exe_path TEXT,
  scope TEXT,
  device TEXT,
  fingerprint TEXT,
  in_timeline INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX entries_at ON entries(at);
CREATE INDEX entries_local_port ON entries(local_port) WHERE kind = 1;
CREATE INDEX entries_remote_port ON entries(remote_port) WHERE kind = 1;
CREATE INDEX entries_process ON entries(process_name COLLATE NOCASE) WHERE kind = 1;

CREATE TABLE sightings(
  id INTEGER PRIMARY KEY,
  identity TEXT NOT NULL UNIQUE,
  protocol TEXT NOT NULL,
  local_address TEXT NOT NULL,
  local_port INTEGER NOT NULL,
  remote_address TEXT NOT NULL,
  remote_port INTEGER NOT NULL,
  device TEXT NOT NULL,
  scope TEXT NOT NULL,
  state TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  open_count INTEGER NOT NULL
);
CREATE INDEX sightings_local_port ON sightings(local_port);
CREATE INDEX sightings_remote_port ON sightings(remote_port);
CREATE INDEX sightings_last_seen ON sightings(last_seen);

CREATE TABLE sighting_owners(
  sighting_id INTEGER NOT NULL REFERENCES sightings(id) ON DELETE CASCADE,
  pid INTEGER NOT NULL,
  process_name TEXT NOT NULL,
  exe_path TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY(sighting_id, pid, process_name, exe_path)
) WITHOUT ROWID;

CREATE TABLE captures(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  endpoints INTEGER NOT NULL,
  listeners INTEGER NOT NULL,
  all_interfaces INTEGER NOT NULL,
  specific_interface INTEGER NOT NULL,
  loopback INTEGER NOT NULL,
  unknown INTEGER NOT NULL
);
CREATE INDEX captures_at ON captures(at);
)sql";

// Version 2: whether a socket event told a socket that opened and closed between two
// captures, which only the kernel's events can see.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE entries ADD COLUMN between_captures INTEGER NOT NULL DEFAULT 0;
)sql";

// Each step takes a store from the version before it to its own; index 0 makes version 1.
constexpr const char* kMigrations[] = {kVersion1, kVersion2};
static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

base::Result<FileKind> inspectFile(Database& db, int64_t* version) {
  auto application = db.queryInt("PRAGMA application_id");
  if (!application) return base::fail(application.error());
  auto userVersion = db.queryInt("PRAGMA user_version");
  if (!userVersion) return base::fail(userVersion.error());
  auto tables = db.queryInt("SELECT count(*) FROM sqlite_schema");
  if (!tables) return base::fail(tables.error());
  *version = *userVersion;
  if (*application == 0 && *userVersion == 0 && *tables == 0) return FileKind::ours;  // empty: ours to fill
  if (*application != kApplicationId) return FileKind::foreign;
  if (*userVersion > kSchemaVersion) return FileKind::newer;
  return FileKind::ours;
}

base::Status migrate(Database& db) {
  auto version = db.queryInt("PRAGMA user_version");
  if (!version) return base::fail(version.error());
  if (*version >= kSchemaVersion) return {};
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  for (int64_t v = *version; v < kSchemaVersion; ++v) {
    if (auto step = db.exec(kMigrations[v]); !step) {
      (void)db.exec("ROLLBACK");
      return base::failWrapped("migrate history store to version " + std::to_string(v + 1), step.error());
    }
  }
  // PRAGMA takes no parameters; both values are constants of ours.
  std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                      "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  if (auto stamped = db.exec(stamp); !stamped) {
    (void)db.exec("ROLLBACK");
    return stamped;
  }
  return db.exec("COMMIT");
}

}  // namespace ostrel::history
