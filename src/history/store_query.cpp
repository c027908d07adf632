// Reading the store. Every value a caller gives reaches SQL as a bound parameter; the
// SQL text itself is only ever made of fixed pieces.

#include <string>
#include <variant>

#include "history/store.h"

namespace ostrel::history {

namespace {

// Times are kept in the tables as integer counts since the clock's epoch. timeOf reads a stored
// count back into a base::Time as nanoseconds, so writer and reader must agree on that unit.
int64_t nanos(base::Time t) { return t.time_since_epoch().count(); }
base::Time timeOf(int64_t n) { return base::Time(std::chrono::nanoseconds(n)); }

// A WHERE clause grown piece by piece with its parameters beside it.
class Where {
 public:
  // Each clause holds only fixed SQL and "?N" placeholders handed out by param. text() joins them
  // with AND.
  void add(std::string clause) { clauses_.push_back(std::move(clause)); }
  // "?N" for the next parameter.
  std::string param(std::variant<int64_t, std::string> value) {
    // After the push, a value's 1-based place in values_ is its parameter number: the third value
    // gets "?3". One placeholder may appear several times in the SQL and is still bound only once.
    values_.push_back(std::move(value));
    return "?" + std::to_string(values_.size());
  }
  // With no clauses this returns an empty string, so it can follow "FROM table" directly. Clauses
  // {"id < ?1", "kind = 1"} give " WHERE id < ?1 AND kind = 1".
  std::string text() const {
    std::string out;
    for (const auto& c : clauses_) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
  }
  // Binds value i to number i + 1, matching the "?N" that param returned. Call it only after every
  // param call, the limit's included, or later values stay unbound.
  void bindTo(Statement& stmt) const {
    for (size_t i = 0; i < values_.size(); ++i) {
      int index = static_cast<int>(i + 1);
      if (const auto* n = std::get_if<int64_t>(&values_[i])) {
        stmt.bind(index, *n);
      } else {
        stmt.bind(index, std::string_view(std::get<std::string>(values_[i])));
      }
    }
  }

 private:
  std::vector<std::string> clauses_;
  std::vector<std::variant<int64_t, std::string>> values_;
};

// A type starting with "socket_" names an event row (kind 1); any other names a timeline record
// (kind 0).
bool isEventType(const std::string& type) { return type.starts_with("socket_"); }

template <class T>
Page<T> paged(std::vector<T> rows, const Filters& f) {
  Page<T> page;
  if (static_cast<int64_t>(rows.size()) > f.limit) {
    rows.resize(static_cast<size_t>(f.limit));
    page.nextCursor = formatCursor(rows.back().id);
  }
  page.items = std::move(rows);
  return page;
}

}  // namespace

// max over an empty table is NULL, which coalesce turns into 0.
base::Result<int64_t> Store::lastId() { return db_.queryInt("SELECT coalesce(max(id), 0) FROM entries"); }

// Kind 0 rows are timeline records. An event row joins them only when in_timeline is set, and it
// is reported with type 'socket' instead of its own type. The limit reaches SQL as a bound
// parameter.
base::Result<std::vector<Record>> Store::timeline(size_t limit) {
  // Socket events that were lines of their own stand for their timeline records.
  auto stmt = db_.prepare(
      "SELECT id, at, CASE kind WHEN 1 THEN 'socket' ELSE type END, severity, message, data FROM entries"
      " WHERE kind = 0 OR in_timeline = 1 ORDER BY id DESC LIMIT ?1");
  if (!stmt) return base::fail(stmt.error());
  stmt->bind(1, static_cast<int64_t>(limit));
  std::vector<Record> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    out.push_back(
        Record{stmt->integer(0), timeOf(stmt->integer(1)), stmt->text(2), stmt->text(3), stmt->text(4), stmt->text(5)});
  }
  return out;
}

base::Result<Page<Entry>> Store::entries(const Filters& f) {
  Where where;
  // The cursor is the last id of the previous page, so "id <" continues exactly where that page
  // stopped, matching paged().
  if (f.cursor) where.add("id < " + where.param(*f.cursor));
  if (f.since) where.add("at >= " + where.param(nanos(*f.since)));
  if (f.until) where.add("at <= " + where.param(nanos(*f.until)));
  // A type filter also fixes the kind from the type's prefix, so a record and an event with the
  // same type name never mix.
  if (f.type) {
    where.add(isEventType(*f.type) ? "kind = 1" : "kind = 0");
    where.add("type = " + where.param(*f.type));
  } else if (!f.filtersSockets()) {
    // The timeline's lines about sockets repeat the events they stand for.
    where.add("NOT (kind = 0 AND type = 'socket')");
  }
  // Exactly one kind clause is always added, by this line, by the type branch or by the branch
  // above. So where.text() is never empty, and the port branch below may append " AND" to it.
  if (f.filtersSockets()) where.add("kind = 1");
  if (f.protocol) where.add("protocol = " + where.param(*f.protocol));
  // COLLATE NOCASE lets the process name match regardless of letter case.
  if (f.process) where.add("process_name = " + where.param(*f.process) + " COLLATE NOCASE");
  if (f.pid) where.add("pid = " + where.param(*f.pid));
  // One placeholder is used on both sides, so the address is bound once yet tested against both
  // ends.
  if (f.address) {
    std::string a = where.param(*f.address);
    where.add("(local_address = " + a + " OR remote_address = " + a + ")");
  }
  if (f.scope) where.add("scope = " + where.param(*f.scope));
  // State is compared upper-cased against both spellings, 'LISTEN' and 'LISTENING'.
  if (f.listening) where.add("upper(state) IN ('LISTEN', 'LISTENING')");
  const std::string select =
      "SELECT id, at, kind, type, severity, message, data, protocol, local_address, local_port, remote_address,"
      " remote_port, state, old_state, new_state, pid, process_name, exe_path, scope, device, fingerprint,"
      " between_captures FROM entries";
  std::string sql = select + where.text();
  if (f.port) {
    // Each side walks its own port index newest first and the two are merged, so a page
    // stops after `limit` rows however many the port has; "id IN (... UNION ALL ...)" would
    // gather every id of the port first, and a plain OR would scan the table newest first.
    std::string p = where.param(*f.port);
    sql = select + where.text() + " AND local_port = " + p + " UNION ALL " + select + where.text() +
          " AND remote_port = " + p + " AND local_port IS NOT " + p;
  }
  // Added last so its number follows every filter's parameter, the port's included. limit + 1
  // feeds paged().
  std::string limit = where.param(f.limit + 1);
  // With UNION ALL, the ORDER BY and LIMIT apply to the compound result as a whole.
  auto stmt = db_.prepare(sql + " ORDER BY id DESC LIMIT " + limit);
  if (!stmt) return base::fail(stmt.error());
  where.bindTo(*stmt);
  std::vector<Entry> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    Entry e;
    e.id = stmt->integer(0);
    e.at = timeOf(stmt->integer(1));
    e.isEvent = stmt->integer(2) == 1;
    e.type = stmt->text(3);
    e.severity = stmt->text(4);
    e.message = stmt->text(5);
    e.data = stmt->text(6);
    // Socket columns are read only for event rows (kind 1); a timeline record leaves e.event
    // empty.
    if (e.isEvent) {
      core::Event ev;
      ev.type = e.type;
      ev.at = e.at;
      ev.socket.protocol = stmt->text(7);
      ev.socket.localAddr = stmt->text(8);
      ev.socket.localPort = stmt->integer(9);
      ev.socket.remoteAddr = stmt->text(10);
      ev.socket.remotePort = stmt->integer(11);
      ev.socket.state = stmt->text(12);
      ev.oldState = stmt->text(13);
      ev.newState = stmt->text(14);
      ev.socket.pid = stmt->integer(15);
      ev.socket.processName = stmt->text(16);
      ev.socket.exePath = stmt->text(17);
      ev.socket.scope = stmt->text(18);
      ev.socket.device = stmt->text(19);
      ev.fingerprint = stmt->text(20);
      ev.betweenCaptures = stmt->integer(21) != 0;
      e.event = std::move(ev);
    }
    rows.push_back(std::move(e));
  }
  return paged(std::move(rows), f);
}

base::Result<Page<Sighting>> Store::sightings(const Filters& f) {
  Where where;
  if (f.cursor) where.add("s.id < " + where.param(*f.cursor));
  // A sighting counts when its time overlaps the range.
  if (f.since) where.add("s.last_seen >= " + where.param(nanos(*f.since)));
  if (f.until) where.add("s.first_seen <= " + where.param(nanos(*f.until)));
  if (f.port) {
    // An id may come back from both subqueries, but IN ignores repeats, so each sighting shows
    // once.
    std::string p = where.param(*f.port);
    where.add("s.id IN (SELECT id FROM sightings WHERE local_port = " + p +
              " UNION ALL SELECT id FROM sightings WHERE remote_port = " + p + ")");
  }
  if (f.protocol) where.add("s.protocol = " + where.param(*f.protocol));
  if (f.address) {
    std::string a = where.param(*f.address);
    where.add("(s.local_address = " + a + " OR s.remote_address = " + a + ")");
  }
  if (f.scope) where.add("s.scope = " + where.param(*f.scope));
  if (f.listening) where.add("upper(s.state) IN ('LISTEN', 'LISTENING')");
  // The value "listener" keeps only listening states; any other type value keeps every other
  // state.
  if (f.type) {
    where.add(std::string(*f.type == "listener" ? "" : "NOT ") + "(upper(s.state) IN ('LISTEN', 'LISTENING'))");
  }
  // Matches any owner ever recorded for the sighting, not only its latest.
  if (f.pid) {
    where.add("EXISTS (SELECT 1 FROM sighting_owners o WHERE o.sighting_id = s.id AND o.pid = " + where.param(*f.pid) +
              ")");
  }
  if (f.process) {
    where.add("EXISTS (SELECT 1 FROM sighting_owners o WHERE o.sighting_id = s.id AND o.process_name = " +
              where.param(*f.process) + " COLLATE NOCASE)");
  }
  std::string limit = where.param(f.limit + 1);
  auto stmt = db_.prepare(
      "SELECT s.id, s.protocol, s.local_address, s.local_port, s.remote_address, s.remote_port, s.device, s.scope,"
      " s.state, s.first_seen, s.last_seen, s.open_count FROM sightings s" +
      where.text() + " ORDER BY s.id DESC LIMIT " + limit);
  if (!stmt) return base::fail(stmt.error());
  where.bindTo(*stmt);
  std::vector<Sighting> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    // A sighting is open while open_count > 0. Owners start empty and are filled below.
    rows.push_back(Sighting{stmt->integer(0),
                            stmt->text(1),
                            stmt->text(2),
                            stmt->integer(3),
                            stmt->text(4),
                            stmt->integer(5),
                            stmt->text(6),
                            stmt->text(7),
                            stmt->text(8),
                            timeOf(stmt->integer(9)),
                            timeOf(stmt->integer(10)),
                            stmt->integer(11) > 0,
                            {}});
  }
  // Paging comes first, so owners are fetched only for the sightings that are kept.
  Page<Sighting> page = paged(std::move(rows), f);
  auto owners = db_.prepare(
      "SELECT pid, process_name, exe_path, first_seen, last_seen FROM sighting_owners"
      " WHERE sighting_id = ?1 ORDER BY first_seen");
  if (!owners) return base::fail(owners.error());
  // One prepared statement serves every sighting: it is rebound per id and reset after stepping to
  // its end.
  for (auto& s : page.items) {
    owners->bind(1, s.id);
    for (;;) {
      auto row = owners->step();
      if (!row) return base::fail(row.error());
      if (!*row) break;
      s.owners.push_back(Owner{owners->integer(0), owners->text(1), owners->text(2), timeOf(owners->integer(3)),
                               timeOf(owners->integer(4))});
    }
    owners->reset();
  }
  return page;
}

base::Result<std::vector<ListenerCounts>> Store::listeners(base::Time since, base::Time until, size_t maxPoints) {
  const int64_t from = nanos(since);
  const int64_t to = nanos(until);
  // The slice is one more than the even share, so indexes (at - from) / slice stay below
  // maxPoints. From 0 to 1000 with 10 points, slice = 101 and index 1000 / 101 = 9, giving 10
  // groups. A slice of 100 would give 11 groups. A maxPoints of 0 counts as 1, and an empty or
  // reversed range still gets slice 1. The row in force before since, when one exists, comes on
  // top of those groups.
  const int64_t slice = std::max<int64_t>(1, (to - from) / static_cast<int64_t>(std::max<size_t>(1, maxPoints)) + 1);
  // The figures in force when the range begins come first, then each slice's highest,
  // so that a listener open for a moment still shows on a chart of a month.
  auto stmt = db_.prepare(
      "SELECT at, endpoints, listeners, all_interfaces, specific_interface, loopback, unknown FROM captures"
      " WHERE id = (SELECT max(id) FROM captures WHERE at < ?1)"
      " UNION ALL SELECT min(at), max(endpoints), max(listeners), max(all_interfaces), max(specific_interface),"
      " max(loopback), max(unknown) FROM captures WHERE at >= ?1 AND at <= ?2 GROUP BY (at - ?1) / ?3"
      " ORDER BY 1");
  if (!stmt) return base::fail(stmt.error());
  // ?1 appears three times in the SQL and is bound once.
  stmt->bind(1, from).bind(2, to).bind(3, slice);
  std::vector<ListenerCounts> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    // min(at) dates each slice by its first capture; the figures are the slice's highest.
    out.push_back(ListenerCounts{timeOf(stmt->integer(0)), stmt->integer(1), stmt->integer(2), stmt->integer(3),
                                 stmt->integer(4), stmt->integer(5), stmt->integer(6)});
  }
  return out;
}

}  // namespace ostrel::history
