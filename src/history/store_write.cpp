// Writing the store: one transaction per batch, and pruning a step at a time.

#include <filesystem>

#include "base/files.h"
#include "core/types.h"
#include "history/store.h"
#include "history/store_statements.h"

namespace ostrel::history {

namespace {

// Same conversion as the reading side, so stored times and filter bounds share one unit.
int64_t nanos(base::Time t) { return t.time_since_epoch().count(); }

// Rows deleted in one pruning step: small enough that the writer's next batch and the
// readers never wait long for it.
constexpr int kPruneEntries = 2000;
// Limit per step for sightings and captures alike.
constexpr int kPruneOthers = 500;

template <class Fn>
base::Status inTransaction(Database& db, Fn&& body) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  if (auto done = body(); !done) {
    (void)db.exec("ROLLBACK");
    return done;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    (void)db.exec("ROLLBACK");
    return committed;
  }
  return {};
}

}  // namespace

std::string sightingIdentity(const core::Socket& s) {
  return s.protocol + "|" + s.localAddr + "|" + std::to_string(s.localPort) + "|" + s.remoteAddr + "|" +
         std::to_string(s.remotePort) + "|" + s.device;
}

// Compares the six figures only; the capture time is left out.
bool ListenerCounts::sameFigures(const ListenerCounts& o) const {
  return endpoints == o.endpoints && listeners == o.listeners && allInterfaces == o.allInterfaces &&
         specificInterface == o.specificInterface && loopback == o.loopback && unknown == o.unknown;
}

// Each SQL text is compiled once into its member. On the first failure the error is returned and
// the half-filled set is freed by the unique_ptr.
base::Result<std::unique_ptr<Store::Statements>> Store::Statements::prepare(Database& db) {
  auto s = std::make_unique<Statements>();
  struct Item {
    Statement* target;
    const char* sql;
  };
  // insertRecord rewrites severity, message and data of a record already stored under the same id,
  // keeping its time and type. openSighting uses ?10 for both first_seen and last_seen, and on a
  // repeat keeps first_seen and adds one to open_count. closeSighting never takes open_count below
  // 0. upsertOwner only moves last_seen on a repeat.
  const Item items[] = {
      {&s->insertRecord,
       "INSERT INTO entries(id, at, kind, type, severity, message, data) VALUES(?1, ?2, 0, ?3, ?4, ?5, ?6)"
       " ON CONFLICT(id) DO UPDATE SET severity = excluded.severity, message = excluded.message,"
       " data = excluded.data"},
      {&s->insertEvent,
       "INSERT INTO entries(id, at, kind, type, severity, message, protocol, local_address, local_port,"
       " remote_address, remote_port, device, scope, state, old_state, new_state, pid, process_name, exe_path,"
       " fingerprint, in_timeline, between_captures) VALUES(?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
       " ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)"},
      {&s->openSighting,
       "INSERT INTO sightings(identity, protocol, local_address, local_port, remote_address, remote_port, device,"
       " scope, state, first_seen, last_seen, open_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 1)"
       " ON CONFLICT(identity) DO UPDATE SET scope = excluded.scope, state = excluded.state,"
       " last_seen = excluded.last_seen, open_count = open_count + 1 RETURNING id"},
      {&s->closeSighting,
       "UPDATE sightings SET last_seen = ?2, open_count = max(open_count - 1, 0) WHERE identity = ?1 RETURNING id"},
      {&s->touchSighting, "UPDATE sightings SET last_seen = ?2, state = ?3 WHERE identity = ?1 RETURNING id"},
      {&s->insertSighting,
       "INSERT INTO sightings(identity, protocol, local_address, local_port, remote_address, remote_port, device,"
       " scope, state, first_seen, last_seen, open_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11)"
       " RETURNING id"},
      {&s->upsertOwner,
       "INSERT INTO sighting_owners(sighting_id, pid, process_name, exe_path, first_seen, last_seen)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT DO UPDATE SET last_seen = excluded.last_seen"},
      {&s->insertCounts,
       "INSERT INTO captures(at, endpoints, listeners, all_interfaces, specific_interface, loopback, unknown)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
  };
  for (const auto& item : items) {
    auto stmt = db.prepare(item.sql);
    if (!stmt) return base::fail(stmt.error());
    *item.target = std::move(*stmt);
  }
  return s;
}

namespace {

// The sighting's id after a statement that returns it, or 0 when it matched none.
base::Result<int64_t> returnedId(Statement& stmt) {
  // The row holds the RETURNING id. A second step lets the statement run to its end. The reset on
  // every path frees the statement to be bound again within the same batch.
  auto row = stmt.step();
  if (!row) {
    stmt.reset();
    return base::fail(row.error());
  }
  int64_t id = *row ? stmt.integer(0) : 0;
  if (*row) (void)stmt.step();
  stmt.reset();
  return id;
}

// The endpoint's eight columns, in the order both the events and the sightings take
// them (protocol, local address and port, remote address and port, device, scope,
// state), from parameter first on.
void bindEndpoint(Statement& stmt, int first, const core::Socket& s) {
  // Events take these as parameters 6 to 13, sightings as 2 to 9; the SQL of both lists the
  // columns in this order.
  stmt.bind(first, s.protocol)
      .bind(first + 1, s.localAddr)
      .bind(first + 2, s.localPort)
      .bind(first + 3, s.remoteAddr)
      .bind(first + 4, s.remotePort)
      .bind(first + 5, s.device)
      .bind(first + 6, s.scope)
      .bind(first + 7, s.state);
}

// Fills ?1 to ?10, shared by openSighting and insertSighting; insertSighting's ?11 (open_count) is
// left to the caller.
void bindSighting(Statement& stmt, const core::Socket& s, base::Time at) {
  stmt.bind(1, sightingIdentity(s));
  bindEndpoint(stmt, 2, s);
  stmt.bind(10, nanos(at));
}

}  // namespace

base::Status Store::write(const Batch& batch) {
  // statements_ is prepared only by openForWriting, so a store opened for reading refuses here.
  if (!statements_) return base::fail("history store " + path_ + " is open for reading only");
  Statements& st = *statements_;
  // Keeps a sighting's record of the socket's owner; a socket with no owner adds none.
  auto noteOwner = [&](int64_t sightingId, const core::Socket& s, base::Time at) -> base::Status {
    // Id 0 means no sighting matched.
    if (sightingId == 0 || (s.pid == 0 && s.processName.empty())) return {};
    st.upsertOwner.bind(1, sightingId).bind(2, s.pid).bind(3, s.processName).bind(4, s.exePath).bind(5, nanos(at));
    return st.upsertOwner.run();
  };
  // The insert-or-update always returns the sighting's id, new or existing, so the owner can be
  // noted either way.
  auto opened = [&](const core::Socket& s, base::Time at) -> base::Status {
    bindSighting(st.openSighting, s, at);
    auto id = returnedId(st.openSighting);
    if (!id) return base::fail(id.error());
    return noteOwner(*id, s, at);
  };
  // A socket the store has not seen open (it opened before this store began) gets its
  // sighting now.
  auto seen = [&](Statement& update, const core::Socket& s, base::Time at, bool open) -> base::Status {
    update.bind(1, sightingIdentity(s)).bind(2, nanos(at));
    // Only touchSighting has a third parameter for the state; closeSighting takes just identity
    // and time.
    if (&update == &st.touchSighting) update.bind(3, s.state);
    auto id = returnedId(update);
    if (!id) return base::fail(id.error());
    // No row matched, so the socket was never seen open. A close inserts it with open_count 0 and
    // a change inserts it with 1. In both cases first_seen equals last_seen, the event's time.
    if (*id == 0) {
      bindSighting(st.insertSighting, s, at);
      st.insertSighting.bind(11, int64_t{open ? 1 : 0});
      id = returnedId(st.insertSighting);
      if (!id) return base::fail(id.error());
    }
    return noteOwner(*id, s, at);
  };

  // Records, present sockets, events and counts go in this order in one transaction; any failure
  // rolls back the whole batch.
  return inTransaction(db_, [&]() -> base::Status {
    for (const auto& r : batch.records) {
      st.insertRecord.bind(1, r.id).bind(2, nanos(r.at)).bind(3, r.type).bind(4, r.severity).bind(5, r.message);
      // Empty data is stored as NULL, not as an empty string.
      if (r.data.empty()) {
        st.insertRecord.bindNull(6);
      } else {
        st.insertRecord.bind(6, std::string_view(r.data));
      }
      if (auto done = st.insertRecord.run(); !done) return done;
    }
    // Each socket open at presentAt counts as one more opening of its sighting.
    for (const auto& s : batch.present) {
      if (auto done = opened(s, batch.presentAt); !done) return done;
    }
    for (const auto& e : batch.events) {
      const core::Socket& s = e.event.socket;
      Statement& ins = st.insertEvent;
      ins.bind(1, e.id).bind(2, nanos(e.event.at)).bind(3, e.event.type).bind(4, e.severity).bind(5, e.message);
      bindEndpoint(ins, 6, s);
      // 14 to 21 follow the endpoint's 6 to 13.
      ins.bind(14, e.event.oldState)
          .bind(15, e.event.newState)
          .bind(16, s.pid)
          .bind(17, s.processName)
          .bind(18, s.exePath)
          .bind(19, e.event.fingerprint)
          .bind(20, int64_t{e.inTimeline ? 1 : 0})
          .bind(21, int64_t{e.event.betweenCaptures ? 1 : 0});
      if (auto done = ins.run(); !done) return done;
      base::Status noted;
      // The event's type picks the sighting change: opening bumps open_count, closing lowers it,
      // and any other type refreshes last_seen and state.
      if (e.event.type == core::kEventSocketOpened) {
        noted = opened(s, e.event.at);
      } else if (e.event.type == core::kEventSocketClosed) {
        noted = seen(st.closeSighting, s, e.event.at, false);
      } else {
        noted = seen(st.touchSighting, s, e.event.at, true);
      }
      if (!noted) return noted;
    }
    for (const ListenerCounts& c : batch.counts) {
      st.insertCounts.bind(1, nanos(c.at))
          .bind(2, c.endpoints)
          .bind(3, c.listeners)
          .bind(4, c.allInterfaces)
          .bind(5, c.specificInterface)
          .bind(6, c.loopback)
          .bind(7, c.unknown);
      if (auto done = st.insertCounts.run(); !done) return done;
    }
    return {};
  });
}

// Prepared on each call, since this is not among the writer's statements; a single statement needs
// no transaction of its own.
base::Status Store::touchOpenSightings(base::Time now) {
  auto stmt = db_.prepare("UPDATE sightings SET last_seen = ?1 WHERE open_count > 0");
  if (!stmt) return base::fail(stmt.error());
  stmt->bind(1, nanos(now));
  return stmt->run();
}

base::Status Store::closeOpenSightings(base::Time now) {
  auto stmt = db_.prepare("UPDATE sightings SET last_seen = ?1, open_count = 0 WHERE open_count > 0");
  if (!stmt) return base::fail(stmt.error());
  stmt->bind(1, nanos(now));
  return stmt->run();
}

// Pages not on the free list times the page size: 1000 pages, 200 free, 4096 bytes each give
// 3,276,800. The journal is not counted.
base::Result<int64_t> Store::usedBytes() {
  auto pages = db_.queryInt("PRAGMA page_count");
  if (!pages) return base::fail(pages.error());
  auto free = db_.queryInt("PRAGMA freelist_count");
  if (!free) return base::fail(free.error());
  auto size = db_.queryInt("PRAGMA page_size");
  if (!size) return base::fail(size.error());
  return (*pages - *free) * *size;
}

// A file that cannot be sized, a missing journal say, adds 0. The -shm file is not counted.
base::Result<int64_t> Store::sizeBytes() {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(base::pathFromUtf8(path_ + suffix), ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

base::Status Store::foldJournal(int64_t allowance) {
  std::error_code ec;
  auto size = std::filesystem::file_size(base::pathFromUtf8(path_ + "-wal"), ec);
  // A journal that cannot be sized is left alone, as is one within the allowance.
  if (ec || static_cast<int64_t>(size) <= allowance) return {};
  return db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

base::Result<bool> Store::pruneStep(const Limits& limits, base::Time now, bool byAge) {
  // Entries, sightings and captures older than this many nanoseconds count as too old.
  const int64_t cutoff = nanos(now - limits.maxAge);
  auto used = usedBytes();
  if (!used) return base::fail(used.error());
  // The journal's allowance is kept free inside the limit, so file and journal together
  // stay under it.
  const bool overSize = *used + journalAllowance(limits.maxBytes) > limits.maxBytes;
  if (!overSize) {
    // Without byAge the size check alone decides, and no table is queried.
    if (!byAge) return false;
    // LIMIT 1 stops each scan at the first old row, so each count is 0 or 1: a cheap existence
    // test.
    auto oldEntries =
        db_.queryInt("SELECT count(*) FROM (SELECT 1 FROM entries WHERE at < " + std::to_string(cutoff) + " LIMIT 1)");
    if (!oldEntries) return base::fail(oldEntries.error());
    auto oldOthers = db_.queryInt(
        "SELECT (SELECT count(*) FROM (SELECT 1 FROM sightings WHERE last_seen < " + std::to_string(cutoff) +
        " AND open_count = 0 LIMIT 1)) + (SELECT count(*) FROM (SELECT 1 FROM captures WHERE at < " +
        std::to_string(cutoff) + " LIMIT 1))");
    if (!oldOthers) return base::fail(oldOthers.error());
    if (*oldEntries == 0 && *oldOthers == 0) return false;
  }

  // Over the size limit the oldest go whatever their age; else only what is too old.
  // Ids follow time closely enough that the oldest ids are the oldest entries.
  const std::string entryFilter = overSize ? "" : " WHERE at < ?1";
  // Open sightings are never deleted; the others go by last_seen, oldest first.
  const std::string sightingFilter = overSize ? " WHERE open_count = 0" : " WHERE last_seen < ?1 AND open_count = 0";
  const std::string captureFilter = overSize ? "" : " WHERE at < ?1";
  const std::string statements[] = {
      "DELETE FROM entries WHERE id IN (SELECT id FROM entries" + entryFilter + " ORDER BY id LIMIT " +
          std::to_string(kPruneEntries) + ")",
      "DELETE FROM sightings WHERE id IN (SELECT id FROM sightings" + sightingFilter + " ORDER BY last_seen LIMIT " +
          std::to_string(kPruneOthers) + ")",
      "DELETE FROM captures WHERE id IN (SELECT id FROM captures" + captureFilter + " ORDER BY id LIMIT " +
          std::to_string(kPruneOthers) + ")",
  };
  // changes() after each DELETE gives that statement's row count, summed over all three.
  int64_t deleted = 0;
  auto pruned = inTransaction(db_, [&]() -> base::Status {
    for (const auto& sql : statements) {
      auto stmt = db_.prepare(sql);
      if (!stmt) return base::fail(stmt.error());
      // Only the age filters hold ?1; the size-mode texts have no parameter.
      if (!overSize) stmt->bind(1, cutoff);
      if (auto done = stmt->run(); !done) return done;
      deleted += db_.changes();
    }
    return {};
  });
  if (!pruned) return base::fail(pruned.error());
  // What is left over the limit is what is open now, which only closing can free.
  return deleted > 0;
}

}  // namespace ostrel::history
