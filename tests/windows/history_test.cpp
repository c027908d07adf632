// The cross-built engine's history store under Wine: SQLite compiled into the static
// program writes the store on a Windows path, keeps it across a stop with Ctrl+C, lets
// the console command read it while the engine writes, and refuses a second engine;
// killed while it writes, it leaves a sound file, and a full disk only degrades it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_health.h"
#include "integration/store_checks.h"
#include "support/child_posix.h"
#include "support/http_client_posix.h"
#include "support/small_disk_posix.h"
#include "support/socket_churn_posix.h"
#include "support/sockets_posix.h"
#include "unit/temp_dir.h"

namespace ostrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The path as a Windows program sees it: Wine maps the Linux root to drive Z:.
std::string windowsPath(std::string linuxPath) {
  std::replace(linuxPath.begin(), linuxPath.end(), '/', '\\');
  return "Z:" + linuxPath;
}

// `serve` on a free port with the store at historyPath, once /api/health answers.
class WineEngine {
 public:
  WineEngine(const std::string& historyPath, const std::string& interval) : port_(freeLoopbackPort()) {
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    process_ = std::make_unique<RunningProgram>(std::vector<std::string>{
        OSTREL_WINE_RUN, OSTREL_SERVICE_EXE, "serve", "-addr", addr, "-interval", interval, "-history", historyPath});
    // A first start may have to bring up Wine's prefix and system processes.
    health_ = awaitHealth(port_, 120s);
  }

  int port() const { return port_; }
  const std::optional<json::object>& health() const { return health_; }
  std::string log() { return log_ += process_->stderrText(); }

  // nullopt when no answer came within the limit.
  std::optional<HttpReply> request(const std::string& target, Clock::duration limit = 60s) {
    HttpConnection connection(port_);
    connection.send(requestText("GET", target, port_));
    return connection.readReply(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  json::value get(const std::string& target, int expectedStatus = 200) {
    auto reply = request(target).value_or(HttpReply{});
    EXPECT_EQ(reply.status, expectedStatus) << target << ": " << reply.body;
    boost::system::error_code ec;
    auto body = json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << target << ": " << reply.body;
    return body;
  }

  // The stop gives running requests 5 s; Wine needs a moment more to end the process.
  int stop() { return process_->signalAndWait(SIGINT, 20s); }
  // Ends the Windows process where it is, as a crash or a power cut would.
  void kill() { process_->signalAndWait(SIGKILL, 20s); }

 private:
  int port_;
  std::unique_ptr<RunningProgram> process_;
  std::optional<json::object> health_;
  std::string log_;
};

// Asks again until found() holds for the answer (the writer stores off the sampler's
// path, and a capture under Wine takes seconds); the last answer either way.
json::value awaitAnswer(WineEngine& engine, const std::string& target,
                        const std::function<bool(const json::value&)>& found, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  json::value answer = engine.get(target);
  while (!found(answer) && Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    answer = engine.get(target);
  }
  return answer;
}

bool holdsMessage(const json::value& answer, const char* list, const std::string& message) {
  if (!answer.is_object() || !answer.as_object().contains(list)) return false;
  const auto& items = answer.at(list).as_array();
  return std::any_of(items.begin(), items.end(),
                     [&](const json::value& item) { return item.at("message").as_string() == message; });
}

bool holdsEndpoint(const json::value& answer, int port) {
  if (!answer.is_object() || !answer.as_object().contains("endpoints")) return false;
  const auto& items = answer.at("endpoints").as_array();
  return std::any_of(items.begin(), items.end(),
                     [&](const json::value& item) { return item.at("localPort").as_int64() == port; });
}

// The engine's words for the snapshot it answered with, as its timeline holds them.
std::string snapshotRecord(WineEngine& engine) {
  const auto timeline = engine.get("/api/timeline");
  for (const auto& record : timeline.at("events").as_array()) {
    if (record.at("type").as_string() == "snapshot") return std::string(record.at("message").as_string());
  }
  return "";
}

// The id of the newest stored opening of a socket once it is above `than`; 0 when none
// came within the limit (a capture under Wine takes seconds).
int64_t awaitNewerOpening(WineEngine& engine, int64_t than, Clock::duration limit) {
  auto newestId = [](const json::value& a) {
    const auto& entries = a.at("entries").as_array();
    return entries.empty() ? int64_t{0} : entries.at(0).at("id").as_int64();
  };
  const auto answer = awaitAnswer(
      engine, "/api/history?type=socket_opened&limit=1", [&](const json::value& a) { return newestId(a) > than; },
      limit);
  return newestId(answer) > than ? newestId(answer) : 0;
}

TEST(HistoryUnderWine, KeepsRecordsAndSocketsAcrossACtrlCRestartAndServesThemToReaders) {
  ASSERT_TRUE(std::filesystem::exists(OSTREL_SERVICE_EXE))
      << OSTREL_SERVICE_EXE << " is missing; build it with scripts/windows-tests.sh";
  TempDir dir;
  const std::string store = windowsPath(dir.path("history.db"));
  // Open before the engine starts: its first capture finds it present.
  auto early = TestSocket::tcpListener("127.0.0.1");

  std::string earlier;  // a record the first engine stored
  json::object newest;  // the first engine's newest timeline record
  {
    WineEngine engine(store, "500ms");
    ASSERT_TRUE(engine.health()) << engine.log();
    const auto& history = engine.health()->at("history").as_object();
    EXPECT_EQ(history.at("status").as_string(), "ok") << json::serialize(history);
    EXPECT_EQ(history.at("path").as_string(), store);

    // A snapshot needs a first capture: with thousands of sockets on the host one takes
    // minutes under Wine, and about half fail because a table grew between its size
    // query and its fill.
    auto snapshot = engine.request("/api/snapshot");
    for (const auto deadline = Clock::now() + 300s;
         (!snapshot || snapshot->status != 200) && Clock::now() < deadline;) {
      std::this_thread::sleep_for(500ms);
      snapshot = engine.request("/api/snapshot");
    }
    ASSERT_TRUE(snapshot && snapshot->status == 200) << (snapshot ? snapshot->body : "no answer") << engine.log();
    earlier = snapshotRecord(engine);
    ASSERT_FALSE(earlier.empty()) << json::serialize(engine.get("/api/timeline"));
    const auto stored = awaitAnswer(
        engine, "/api/history?type=snapshot", [&](const json::value& a) { return holdsMessage(a, "entries", earlier); },
        60s);
    EXPECT_TRUE(holdsMessage(stored, "entries", earlier)) << json::serialize(stored);

    const std::string sightings = "/api/history/endpoints?port=" + std::to_string(early.port());
    const auto sighted = awaitAnswer(
        engine, sightings, [&](const json::value& a) { return holdsEndpoint(a, early.port()); }, 60s);
    ASSERT_TRUE(holdsEndpoint(sighted, early.port())) << json::serialize(sighted);
    const auto& sighting = sighted.at("endpoints").at(0).as_object();
    EXPECT_EQ(sighting.at("protocol").as_string(), "tcp");
    EXPECT_EQ(sighting.at("scope").as_string(), "loopback");
    EXPECT_TRUE(sighting.at("open").as_bool());

    // Opened while the engine samples: stored as an event with the whole socket, which
    // no Windows process owns (PID 0). The wait is as long as for the first capture.
    auto late = TestSocket::tcpListener("127.0.0.1");
    const std::string opened = "/api/history?type=socket_opened&port=" + std::to_string(late.port());
    const auto event = awaitAnswer(
        engine, opened, [](const json::value& a) { return !a.at("entries").as_array().empty(); }, 300s);
    ASSERT_EQ(event.at("entries").as_array().size(), 1u) << json::serialize(event) << engine.log();
    const auto& entry = event.at("entries").at(0).as_object();
    EXPECT_EQ(entry.at("kind").as_string(), "event");
    EXPECT_EQ(entry.at("event").at("socket").at("local_port").as_int64(), late.port());
    EXPECT_EQ(entry.at("event").at("socket").at("state").as_string(), "LISTENING");
    EXPECT_EQ(entry.at("event").at("socket").at("pid").as_int64(), 0);

    // Bad parameters are refused by name before anything is read.
    for (const std::string query : {"port=70000", "since=yesterday", "limit=0", "colour=red"}) {
      const std::string name = query.substr(0, query.find('='));
      const auto refused = engine.get("/api/history?" + query, 400);
      EXPECT_TRUE(refused.at("error").as_string().starts_with("invalid parameter \"" + name + "\": "))
          << query << ": " << json::serialize(refused);
    }

    // The console command reads the store read-only while this engine writes it.
    const auto read = runProgram(
        {OSTREL_WINE_RUN, OSTREL_SERVICE_EXE, "history", "-history", store, "-type", "snapshot", "-json"}, 120s);
    ASSERT_EQ(read.status, 0) << read.err;
    boost::system::error_code ec;
    const auto printed = json::parse(read.out, ec);
    ASSERT_FALSE(ec) << read.out;
    EXPECT_TRUE(holdsMessage(printed, "entries", earlier)) << read.out;

    // A second engine on the same store runs on without one and says why.
    {
      WineEngine second(store, "500ms");
      ASSERT_TRUE(second.health()) << second.log();
      const auto& refused = second.health()->at("history").as_object();
      EXPECT_EQ(refused.at("status").as_string(), "unavailable");
      EXPECT_NE(std::string(refused.at("reason").as_string()).find("in use by another engine"), std::string::npos)
          << json::serialize(refused);
      EXPECT_EQ(second.stop(), 0) << second.log();
    }
    EXPECT_EQ(engine.get("/api/health").at("history").at("status").as_string(), "ok");

    // The host's own sockets coming and going make timeline records too, so the newest
    // one is what the next engine's timeline must start from.
    const auto timeline = engine.get("/api/timeline");
    ASSERT_FALSE(timeline.at("events").as_array().empty());
    newest = timeline.at("events").at(0).as_object();
    EXPECT_EQ(engine.stop(), 0) << engine.log();
  }

  // The store outlives the engine: a new one starts its timeline from it. It captures
  // once and then waits, so that no record of its own comes before the check.
  WineEngine restarted(store, "10m");
  ASSERT_TRUE(restarted.health()) << restarted.log();
  EXPECT_EQ(restarted.health()->at("history").at("status").as_string(), "ok");
  const auto timeline = restarted.get("/api/timeline");
  const auto& records = timeline.at("events").as_array();
  EXPECT_TRUE(std::any_of(
      records.begin(), records.end(),
      [&](const json::value& r) { return r.at("atUtc") == newest.at("atUtc") && r.at("type") == newest.at("type"); }))
      << json::serialize(newest) << " is not in " << json::serialize(timeline);
  const auto entries = restarted.get("/api/history?type=snapshot");
  EXPECT_TRUE(holdsMessage(entries, "entries", earlier)) << json::serialize(entries);
  EXPECT_TRUE(
      holdsEndpoint(restarted.get("/api/history/endpoints?port=" + std::to_string(early.port())), early.port()));
  EXPECT_EQ(restarted.stop(), 0) << restarted.log();
}

TEST(HistoryUnderWine, AnEngineKilledWhileWritingLeavesASoundStore) {
  TempDir dir;
  const std::string store = dir.path("history.db");
  SocketChurn churn(SocketChurn::Style::listeners);
  std::mt19937 random(7);
  int64_t before = 0;
  int64_t newest = 0;
  for (int run = 0; run < 3; ++run) {
    {
      WineEngine engine(windowsPath(store), "200ms");
      ASSERT_TRUE(engine.health()) << engine.log();
      // A file left unsound by the last kill would have been moved aside.
      EXPECT_EQ(engine.health()->at("history").at("status").as_string(), "ok") << engine.log();
      // Killed while it stores events of its own, at a moment of no one's choosing.
      newest = awaitNewerOpening(engine, newest, 180s);
      ASSERT_GT(newest, 0) << "no socket event stored in run " << run + 1 << engine.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
      engine.kill();
    }
    ASSERT_EQ(storeIntegrity(store), "ok") << "after kill " << run + 1;
    const int64_t now = storedEntries(store);
    // What a killed engine had written stays; only its unwritten queue is lost.
    EXPECT_GE(now, before) << "after kill " << run + 1;
    before = now;
  }
  EXPECT_GT(before, 0);
}

TEST(HistoryUnderWine, AFullDiskDegradesTheHistoryAndWritingResumesWithSpace) {
  TempDir dir;
  const std::string disk = dir.path("disk");
  SmallDisk small(disk);
  if (small.refused()) GTEST_SKIP() << *small.refused();

  // Wine shows a mount point as a reparse point, which the store refuses as a link: the
  // store goes in a folder on the small disk.
  std::filesystem::create_directory(disk + "/store");
  SocketChurn churn(SocketChurn::Style::listeners);
  WineEngine engine(windowsPath(disk + "/store/history.db"), "200ms");
  ASSERT_TRUE(engine.health()) << engine.log();
  ASSERT_EQ(engine.health()->at("history").at("status").as_string(), "ok") << json::serialize(*engine.health());
  auto historyIs = [](const char* status) {
    return [status](const json::value& health) { return health.at("history").at("status") == status; };
  };
  // Events flow into the store before the disk fills.
  const int64_t beforeFull = awaitNewerOpening(engine, 0, 180s);
  ASSERT_GT(beforeFull, 0) << "no socket event stored" << engine.log();
  small.fill();
  const auto degraded = awaitAnswer(engine, "/api/health", historyIs("degraded"), 120s);
  ASSERT_EQ(degraded.at("history").at("status"), "degraded") << json::serialize(degraded);
  EXPECT_NE(std::string(degraded.at("history").at("reason").as_string()).find("full"), std::string::npos)
      << json::serialize(degraded);
  // The engine samples and serves on, and says the degradation once.
  std::this_thread::sleep_for(2s);
  size_t said = 0;
  const auto timeline = engine.get("/api/timeline");
  for (const auto& record : timeline.at("events").as_array()) {
    said += std::string(record.at("message").as_string()).starts_with("History store is degraded");
  }
  EXPECT_EQ(said, 1u);

  small.makeRoom();
  const auto recovered = awaitAnswer(engine, "/api/health", historyIs("ok"), 120s);
  ASSERT_EQ(recovered.at("history").at("status"), "ok") << json::serialize(recovered);
  EXPECT_TRUE(holdsMessage(engine.get("/api/timeline"), "events", "History store writes again."));
  // What waited in memory while the disk was full reached the store.
  EXPECT_GT(awaitNewerOpening(engine, beforeFull, 60s), 0);
  EXPECT_EQ(engine.stop(), 0) << engine.log();
}

}  // namespace
}  // namespace ostrel::testing
