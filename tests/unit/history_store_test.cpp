// The history store over real files: what goes in comes back filtered and paged, the
// limits prune, and a file that is not a store of ours is moved aside, not trusted.

#include <gtest/gtest.h>

#include <filesystem>

#include "history/filters.h"
#include "history/schema.h"
#include "history/store.h"
#include "unit/temp_dir.h"

namespace ostrel::history {
namespace {

using namespace std::chrono_literals;

base::Time at(int seconds) { return base::Time(std::chrono::seconds(1'800'000'000 + seconds)); }

core::Socket socket(std::string protocol, std::string local, int64_t port, std::string remote, int64_t remotePort,
                    int64_t pid, std::string name, std::string scope, std::string state) {
  core::Socket s;
  s.protocol = std::move(protocol);
  s.localAddr = std::move(local);
  s.localPort = port;
  s.remoteAddr = std::move(remote);
  s.remotePort = remotePort;
  s.pid = pid;
  s.processName = std::move(name);
  s.exePath = "/usr/bin/" + s.processName;
  s.scope = std::move(scope);
  s.state = std::move(state);
  return s;
}

SocketEvent event(int64_t id, const char* type, core::Socket s, base::Time when) {
  core::Event e;
  e.type = type;
  e.at = when;
  e.socket = std::move(s);
  e.fingerprint = e.socket.fingerprint();
  return SocketEvent{id, e, "Info", std::string(type) + " message"};
}

std::unique_ptr<Store> openStore(const std::string& path, const Limits& limits = {}) {
  auto opened = Store::openForWriting(path, limits);
  EXPECT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->movedAside);
  return std::move(opened->store);
}

Filters filters(const Parameters& params) {
  auto f = parseFilters(params, QueryKind::entries, at(1000));
  EXPECT_TRUE(f) << f.error().message();
  return *f;
}

std::vector<int64_t> ids(const Page<Entry>& page) {
  std::vector<int64_t> out;
  for (const auto& e : page.items) out.push_back(e.id);
  return out;
}

// A listener of nc on 4444 that opened and closed, a connection of curl to a remote
// 4444, a DNS socket of resolved, and a refusal record between them.
void fill(Store& store) {
  Batch b;
  b.events.push_back(event(1, "socket_opened",
                           socket("tcp", "0.0.0.0", 4444, "0.0.0.0", 0, 10, "nc", "all_interfaces", "LISTEN"), at(1)));
  b.records.push_back(Record{2, at(2), "action", "Medium", "Refused POST /api/baseline from nobody.", "{\"pid\":7}"});
  b.records.push_back(Record{3, at(2), "socket", "Info", "socket_opened TCP/4444 (nc).", ""});
  b.events.push_back(event(
      4, "socket_opened",
      socket("tcp", "10.0.0.5", 51000, "203.0.113.9", 4444, 20, "curl", "specific_interface", "ESTABLISHED"), at(3)));
  b.events.back().inTimeline = false;
  b.events.push_back(event(5, "socket_opened",
                           socket("udp", "127.0.0.53", 53, "", 0, 30, "systemd-resolved", "loopback", "LISTENING"),
                           at(4)));
  b.events.back().event.betweenCaptures = true;
  b.events.push_back(event(6, "socket_closed",
                           socket("tcp", "0.0.0.0", 4444, "0.0.0.0", 0, 10, "nc", "all_interfaces", "LISTEN"), at(5)));
  b.counts.push_back(ListenerCounts{at(1), 3, 2, 1, 0, 1, 0});
  ASSERT_TRUE(store.write(b));
}

TEST(HistoryStore, QueriesFilterAndPageWhatWasWritten) {
  testing::TempDir dir;
  auto store = openStore(dir.path("history.db"));
  fill(*store);
  struct Case {
    Parameters params;
    std::vector<int64_t> ids;
  } cases[] = {
      // The timeline's socket line (3) repeats event 1; it is left out unless asked for.
      {{}, {6, 5, 4, 2, 1}},
      {{{"type", "socket"}}, {3}},
      {{{"type", "action"}}, {2}},
      {{{"type", "socket_closed"}}, {6}},
      // Local or remote port.
      {{{"port", "4444"}}, {6, 4, 1}},
      {{{"port", "4444"}, {"protocol", "tcp"}, {"scope", "specific_interface"}}, {4}},
      {{{"process", "NC"}}, {6, 1}},
      {{{"pid", "30"}}, {5}},
      // Listeners' events: TCP's LISTEN and UDP's LISTENING.
      {{{"listening", "true"}}, {6, 5, 1}},
      {{{"listening", "true"}, {"protocol", "udp"}}, {5}},
      {{{"listening", "false"}}, {6, 5, 4, 2, 1}},
      {{{"address", "203.0.113.9"}}, {4}},
      {{{"since", "1970-01-01T00:00:00Z"}, {"until", base::formatRfc3339(at(3))}}, {4, 2, 1}},
      // A value is data, never SQL.
      {{{"process", "nc' OR '1'='1"}}, {}},
  };
  for (const auto& c : cases) {
    auto page = store->entries(filters(c.params));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids(*page), c.ids) << (c.params.empty() ? "" : c.params[0].first + "=" + c.params[0].second);
  }

  // Pages follow each other through the cursor without gaps or repeats.
  auto first = store->entries(filters({{"limit", "2"}}));
  ASSERT_TRUE(first && first->nextCursor);
  EXPECT_EQ(ids(*first), (std::vector<int64_t>{6, 5}));
  auto second = store->entries(filters({{"limit", "2"}, {"cursor", *first->nextCursor}}));
  EXPECT_EQ(ids(*second), (std::vector<int64_t>{4, 2}));
  auto last = store->entries(filters({{"limit", "2"}, {"cursor", *second->nextCursor}}));
  EXPECT_EQ(ids(*last), (std::vector<int64_t>{1}));
  EXPECT_FALSE(last->nextCursor);

  // An event comes back with its whole socket.
  auto events = store->entries(filters({{"pid", "20"}}));
  ASSERT_EQ(events->items.size(), 1u);
  ASSERT_TRUE(events->items[0].event);
  EXPECT_EQ(events->items[0].event->socket.exePath, "/usr/bin/curl");
  EXPECT_EQ(events->items[0].event->socket.remoteAddr, "203.0.113.9");
  EXPECT_FALSE(events->items[0].event->betweenCaptures);
  // A socket only the kernel's events saw is still marked so when read back.
  auto between = store->entries(filters({{"pid", "30"}}));
  ASSERT_EQ(between->items.size(), 1u);
  EXPECT_TRUE(between->items[0].event->betweenCaptures);

  // Events stand for their own timeline lines, unless the timeline counted them into
  // a record (the curl connection here).
  auto timeline = store->timeline(10);
  ASSERT_TRUE(timeline);
  std::vector<int64_t> lines;
  for (const auto& r : *timeline) lines.push_back(r.id);
  EXPECT_EQ(lines, (std::vector<int64_t>{6, 5, 3, 2, 1}));
  EXPECT_EQ((*timeline)[0].type, "socket");
  EXPECT_EQ((*timeline)[0].message, "socket_closed message");
  EXPECT_EQ((*timeline)[3].data, "{\"pid\":7}");
  EXPECT_EQ(*store->lastId(), 6);
}

TEST(HistoryStore, SightingsKeepEveryOwnerAndWhetherStillOpen) {
  testing::TempDir dir;
  auto store = openStore(dir.path("history.db"));
  fill(*store);
  // The same port taken again by another program: one sighting, two owners.
  Batch again;
  again.events.push_back(event(7, "socket_opened",
                               socket("tcp", "0.0.0.0", 4444, "0.0.0.0", 0, 11, "socat", "all_interfaces", "LISTEN"),
                               at(9)));
  ASSERT_TRUE(store->write(again));
  auto parse = [](const Parameters& p) { return *parseFilters(p, QueryKind::endpoints, at(1000)); };
  auto page = store->sightings(parse({{"port", "4444"}, {"type", "listener"}}));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->items.size(), 1u);
  const Sighting& s = page->items[0];
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.firstSeen, at(1));
  EXPECT_EQ(s.lastSeen, at(9));
  ASSERT_EQ(s.owners.size(), 2u);
  EXPECT_EQ(s.owners[0].processName, "nc");
  EXPECT_EQ(s.owners[1].processName, "socat");

  EXPECT_EQ(store->sightings(parse({{"process", "curl"}}))->items.size(), 1u);
  EXPECT_EQ(store->sightings(parse({{"listening", "true"}, {"port", "4444"}}))->items.size(), 1u);
  EXPECT_EQ(store->sightings(parse({{"type", "connection"}, {"port", "4444"}}))->items.size(), 1u);
  // At the writer's end nothing is known open any more.
  ASSERT_TRUE(store->closeOpenSightings(at(20)));
  EXPECT_FALSE(store->sightings(parse({{"port", "4444"}, {"type", "listener"}}))->items[0].open);
}

TEST(HistoryStore, ListenerFiguresShowEachSlicesHighest) {
  testing::TempDir dir;
  auto store = openStore(dir.path("history.db"));
  Batch b;
  b.counts = {ListenerCounts{at(0), 10, 2, 1, 0, 1, 0}, ListenerCounts{at(100), 11, 3, 2, 0, 1, 0},
              ListenerCounts{at(101), 10, 2, 1, 0, 1, 0}, ListenerCounts{at(300), 10, 2, 1, 0, 1, 0}};
  ASSERT_TRUE(store->write(b));
  // Two slices of 150 s after the figures in force at the start: the listener that was
  // open for one second shows in the first.
  auto points = store->listeners(at(50), at(350), 2);
  ASSERT_TRUE(points) << points.error().message();
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ((*points)[0].allInterfaces, 1);
  EXPECT_EQ((*points)[1].allInterfaces, 2);
  EXPECT_EQ((*points)[2].allInterfaces, 1);
}

TEST(HistoryStore, PrunesByAgeAndKeepsFileAndJournalUnderTheSizeLimit) {
  testing::TempDir dir;
  const std::string path = dir.path("history.db");
  Limits limits{std::chrono::hours(24), int64_t{1} << 20};
  auto store = openStore(path, limits);
  int64_t id = 0;
  int64_t highest = 0;
  for (int round = 0; round < 60; ++round) {
    Batch b;
    // Connections that open and close: what stays open is never pruned.
    for (int i = 0; i < 100; ++i) {
      auto s = socket("tcp", "127.0.0.1", 1000 + i, "127.0.0.1", 40000 + round, 99, "flood", "loopback", "ESTABLISHED");
      b.events.push_back(event(++id, "socket_opened", s, at(round)));
      b.events.push_back(event(++id, "socket_closed", s, at(round)));
    }
    ASSERT_TRUE(store->write(b));
    for (;;) {
      auto more = store->pruneStep(limits, at(round));
      ASSERT_TRUE(more) << more.error().message();
      if (!*more) break;
    }
    ASSERT_TRUE(store->foldJournal(journalAllowance(limits.maxBytes)));
    highest = std::max(highest, *store->sizeBytes());
  }
  // One round's writes beyond the limit at most, file and journal together.
  EXPECT_LE(highest, limits.maxBytes + (int64_t{256} << 10));
  auto newest = store->entries(filters({{"limit", "1"}}));
  EXPECT_EQ(newest->items.at(0).id, id);  // the newest are kept, the oldest went

  // A day later everything of that day is gone, but only when age is looked at: a step
  // by size alone leaves a store under its limit as it is.
  auto bySizeOnly = store->pruneStep(limits, at(60) + 25h, false);
  ASSERT_TRUE(bySizeOnly);
  EXPECT_FALSE(*bySizeOnly);
  EXPECT_FALSE(store->entries(filters({}))->items.empty());
  for (;;) {
    auto more = store->pruneStep(limits, at(60) + 25h);
    ASSERT_TRUE(more);
    if (!*more) break;
  }
  EXPECT_TRUE(store->entries(filters({}))->items.empty());
}

TEST(HistoryStore, ForeignOrDamagedFilesAreMovedAsideAndNewerOnesRefused) {
  testing::TempDir dir;
  const std::string path = dir.path("history.db");
  dir.write("history.db", "this is not a database at all, just words");
  auto opened = Store::openForWriting(path, {});
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->movedAside);
  EXPECT_NE(opened->movedAside->find("moved aside to " + path + ".corrupt-"), std::string::npos) << *opened->movedAside;
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("."))) {
    if (entry.path().filename().string().starts_with("history.db.corrupt-")) {
      kept = std::filesystem::file_size(entry.path()) == 41;
    }
  }
  EXPECT_TRUE(kept) << "the old file is kept under its new name";
  fill(*opened->store);
  opened->store.reset();

  // Reopened, it is the store we wrote: nothing is moved.
  auto again = openStore(path);
  EXPECT_EQ(*again->lastId(), 6);

  // Written by a newer program: left alone, and said so.
  {
    auto db = Database::open(path, OpenMode::readWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
  }
  again.reset();
  auto newer = Store::openForWriting(path, {});
  ASSERT_FALSE(newer);
  EXPECT_TRUE(isStoreNewer(newer.error()));
  EXPECT_NE(newer.error().message().find("written by a newer Ostrel"), std::string::npos);
  EXPECT_FALSE(Store::openForReading(path));
}

// A store written before events could be marked as seen only between captures is
// brought up to date when opened, and keeps what it held.
TEST(HistoryStore, AnOlderStoreIsMigratedWithItsRecords) {
  testing::TempDir dir;
  const std::string path = dir.path("history.db");
  fill(*openStore(path));
  {
    // Version 1 had no between_captures column.
    auto db = Database::open(path, OpenMode::readWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("ALTER TABLE entries DROP COLUMN between_captures; PRAGMA user_version = 1;"));
  }
  auto store = openStore(path);
  ASSERT_TRUE(store);
  auto all = store->entries(filters({}));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{6, 5, 4, 2, 1}));
  for (const auto& e : all->items) EXPECT_FALSE(e.event && e.event->betweenCaptures) << e.id;
  core::Socket s = socket("udp", "0.0.0.0", 5353, "", 0, 40, "beacon", "all_interfaces", "LISTENING");
  Batch b;
  b.events.push_back(event(7, "socket_opened", s, at(6)));
  b.events.back().event.betweenCaptures = true;
  ASSERT_TRUE(store->write(b));
  auto written = store->entries(filters({{"pid", "40"}}));
  ASSERT_EQ(written->items.size(), 1u);
  EXPECT_TRUE(written->items[0].event->betweenCaptures);
  auto db = Database::open(path, OpenMode::readOnly);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->queryInt("PRAGMA user_version"), kSchemaVersion);
}

TEST(HistoryStore, OneWriterAtATimeWhileReadersRead) {
  testing::TempDir dir;
  const std::string path = dir.path("history.db");
  auto writer = openStore(path);
  auto second = Store::openForWriting(path, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(isStoreHeld(second.error())) << second.error().message();
  EXPECT_EQ(second.error().message(), "history store " + path + " is in use by another engine");

  auto reader = Store::openForReading(path);
  ASSERT_TRUE(reader) << reader.error().message();
  fill(*writer);
  EXPECT_EQ(ids(*(*reader)->entries(filters({{"port", "4444"}}))), (std::vector<int64_t>{6, 4, 1}));
  EXPECT_FALSE((*reader)->write(Batch{.records = {Record{9, at(9), "action", "Info", "no", ""}}}));

  writer.reset();
  EXPECT_TRUE(Store::openForWriting(path, {})) << "the lock ends with its holder";
  EXPECT_FALSE(Store::openForReading(dir.path("missing.db")));
}

TEST(HistoryFilters, BadValuesNameTheirParameter) {
  struct Case {
    Parameters params;
    QueryKind kind;
    std::string error;
  } cases[] = {
      {{{"port", "0"}}, QueryKind::entries, "invalid parameter \"port\": must be a number from 1 to 65535"},
      {{{"port", "44x"}}, QueryKind::entries, "invalid parameter \"port\": must be a number from 1 to 65535"},
      {{{"pid", "-1"}}, QueryKind::entries, "invalid parameter \"pid\": must be a process number, 0 or more"},
      {{{"protocol", "icmp"}}, QueryKind::entries, "invalid parameter \"protocol\": must be tcp or udp"},
      {{{"address", "localhost"}},
       QueryKind::entries,
       "invalid parameter \"address\": must be an IPv4 or IPv6 address"},
      {{{"scope", "ALL"}},
       QueryKind::entries,
       "invalid parameter \"scope\": must be all_interfaces, specific_interface, loopback or unknown"},
      {{{"type", "listener"}}, QueryKind::entries, "invalid parameter \"type\": must be a record type"},
      {{{"type", "socket"}}, QueryKind::endpoints, "invalid parameter \"type\": must be listener or connection"},
      {{{"since", "yesterday"}},
       QueryKind::entries,
       "invalid parameter \"since\": must be an RFC 3339 time or a span such as 24h or 7d"},
      {{{"limit", "1001"}}, QueryKind::entries, "invalid parameter \"limit\": must be a number from 1 to 1000"},
      {{{"cursor", "abc"}}, QueryKind::entries, "invalid parameter \"cursor\": is not a cursor this engine gave"},
      {{{"listening", "yes"}}, QueryKind::entries, "invalid parameter \"listening\": must be true or false"},
      {{{"port", "1"}, {"port", "2"}}, QueryKind::entries, "invalid parameter \"port\": given more than once"},
      {{{"color", "red"}}, QueryKind::entries, "invalid parameter \"color\": is not a filter of this query"},
      {{{"port", "22"}},
       QueryKind::listeners,
       "invalid parameter \"port\": the listener chart takes only since and until"},
      {{{"since", "1h"}, {"until", "2h"}}, QueryKind::entries, "invalid parameter \"since\": is later than until"},
  };
  for (const auto& c : cases) {
    auto f = parseFilters(c.params, c.kind, at(0));
    ASSERT_FALSE(f) << c.error;
    EXPECT_TRUE(f.error().message().starts_with(c.error)) << f.error().message();
  }
  auto spans = parseFilters({{"since", "7d"}, {"until", "90m"}, {"address", "[::1]"}}, QueryKind::entries, at(0));
  ASSERT_TRUE(spans);
  EXPECT_EQ(*spans->since, at(0) - std::chrono::hours(24 * 7));
  EXPECT_EQ(*spans->until, at(0) - 90min);
  EXPECT_EQ(*spans->address, "::1");

  auto query = parseQuery("process=a%20b&port=4444&&type=socket+opened");
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, (Parameters{{"process", "a b"}, {"port", "4444"}, {"type", "socket opened"}}));
  EXPECT_FALSE(parseQuery("port=%zz"));
}

}  // namespace
}  // namespace ostrel::history
