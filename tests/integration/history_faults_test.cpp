// The history store under the faults a machine throws at it, with real engines and
// real files: killed mid-write, a full disk, a damaged file, a store in a place that
// another account could swap, a flood of refused requests from another account.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "integration/history_helpers.h"
#include "integration/store_checks.h"
#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/private_network_posix.h"
#include "support/small_disk_posix.h"
#include "support/socket_churn_posix.h"
#include "support/sockets_posix.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace ostrel::testing;

namespace {

TEST(HistoryFaults, AnEngineKilledWhileWritingLeavesASoundStore) {
  StoreFolder folder;
  const std::string store = folder.at("history.db");
  SocketChurn churn;
  std::mt19937 random(42);
  int64_t before = 0;
  for (int run = 0; run < 20; ++run) {
    {
      EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", store}, "50ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 500));
      engine.process().signalAndWait(SIGKILL, 10s);
    }
    ASSERT_EQ(storeIntegrity(store), "ok") << "after kill " << run + 1;
    int64_t now = storedEntries(store);
    // What a killed engine had written stays; only its unwritten queue is lost.
    EXPECT_GE(now, before) << "after kill " << run + 1;
    before = now;
  }
  EXPECT_GT(before, 0);
}

TEST(HistoryFaults, AFullDiskDegradesTheHistoryAndWritingResumesWithSpace) {
  StoreFolder folder;
  const std::string disk = folder.at("disk");
  SmallDisk small(disk);
  if (small.refused()) GTEST_SKIP() << *small.refused();

  // Its own network, so that no one else's sockets push its records out of the 200.
  auto failed = inPrivateNetwork([&] {
    SocketChurn churn;
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", disk + "/history.db"}, "100ms");
    auto status = [&] { return getJson(engine.port(), "/api/health").at("history"); };
    ASSERT_EQ(status().at("status"), "ok");
    small.fill();
    ASSERT_TRUE(waitFor([&] { return status().at("status") == "degraded"; }, 30s)) << json::serialize(status());
    EXPECT_NE(std::string(status().at("reason").as_string()).find("full"), std::string::npos)
        << json::serialize(status());
    // Sampling and serving go on; the degradation is said once.
    EXPECT_EQ(httpRequest(engine.port(), "GET", "/api/snapshot").status, 200);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(countMessages(timeline(engine.port()), "History store is degraded"), 1u);

    small.makeRoom();
    ASSERT_TRUE(waitFor([&] { return status().at("status") == "ok"; }, 30s)) << json::serialize(status());
    EXPECT_EQ(countMessages(timeline(engine.port()), "History store writes again."), 1u);
    // What waited in memory while the disk was full reached the store.
    auto events = getJson(engine.port(), "/api/history?type=socket_opened&limit=5").at("entries").as_array();
    EXPECT_FALSE(events.empty());
  });
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

TEST(HistoryFaults, ADamagedFileIsMovedAsideAndSaidAsHigh) {
  StoreFolder folder;
  const std::string store = folder.at("history.db");
  {
    std::ofstream out(store, std::ios::binary);
    out << "SQLite format 3" << '\0' << std::string(4000, '\x7f');
  }
  ::chmod(store.c_str(), 0600);
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", store});
  EXPECT_EQ(getJson(engine.port(), "/api/health").at("history").at("status"), "ok");
  bool said = false;
  for (const auto& r : timeline(engine.port())) {
    said |= r.at("type") == "history" && r.at("severity") == "High" &&
            std::string(r.at("message").as_string()).find("moved aside to " + store + ".corrupt-") != std::string::npos;
  }
  EXPECT_TRUE(said);
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    aside += entry.path().filename().string().starts_with("history.db.corrupt-") &&
             !entry.path().filename().string().ends_with("-wal") && !entry.path().filename().string().ends_with("-shm");
  }
  EXPECT_EQ(aside, 1u);
}

TEST(HistoryFaults, AStoreOthersCouldSwapIsRefusedNotFollowed) {
  StoreFolder folder;
  fs::create_directory(folder.at("real"));
  fs::create_directory_symlink(folder.at("real"), folder.at("linked"));
  std::ofstream(folder.at("shared.db")).close();
  ::chmod(folder.at("shared.db").c_str(), 0660);
  struct Case {
    std::string store;
    std::string reason;
  } cases[] = {
      {folder.at("linked") + "/history.db", folder.at("linked") + " is a symbolic link"},
      {folder.at("shared.db"), folder.at("shared.db") + " may be written by other accounts"},
  };
  for (const auto& c : cases) {
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", c.store});
    auto history = getJson(engine.port(), "/api/health").at("history");
    EXPECT_EQ(history.at("status"), "unavailable");
    EXPECT_EQ(history.at("reason"), c.reason.c_str());
    EXPECT_EQ(httpRequest(engine.port(), "GET", "/api/history").status, 503);
  }
  EXPECT_TRUE(fs::is_empty(folder.at("real"))) << "nothing was made through the link";
}

TEST(HistoryFaults, AFloodOfRefusedRequestsLeavesTheListenerOnRecord) {
  ASSERT_EQ(::geteuid(), 0u) << "the flood is sent as nobody to an engine of root";
  // The engine reads every socket of its network: a namespace of the test's own keeps
  // the sockets of whatever else the machine runs out of the 200 records.
  auto failed = inPrivateNetwork([] {
    StoreFolder folder;
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", folder.at("history.db")}, "100ms");
    auto listener = TestSocket::tcpListener("0.0.0.0");
    const std::string opened = "socket_opened TCP/" + std::to_string(listener.port()) + " (";
    ASSERT_TRUE(waitFor([&] { return countMessages(timeline(engine.port()), opened) == 1; }));

    auto flood = ostrel::testing::runProgram(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", OSTREL_TEST_CLIENT_BIN, "repeat",
         "2000", std::to_string(engine.port()), "POST", "/api/baseline", "{}"},
        180s);
    ASSERT_EQ(flood.status, 0) << flood.err;
    EXPECT_EQ(flood.out, "403 2000\n");
    // The flood's sockets reach the timeline a capture later.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(countMessages(timeline(engine.port()), opened), 1u) << "the listener's record is still there";
    size_t refusals = countMessages(timeline(engine.port()), "Refused POST /api/baseline from nobody");
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 3u) << "one record per caller per minute";
    EXPECT_GE(countMessages(timeline(engine.port()), " times this minute."), 1u);
    // A line a minute for each kind of change and each program (the client, the engine,
    // none for a closing connection), over the minutes the flood took.
    EXPECT_LE(countMessages(timeline(engine.port()), "a connection to the engine's port."), 3u * 3u * 4u);

    // The history keeps the listener, and the connections one by one.
    const std::string listenerEvents = "/api/history?type=socket_opened&port=" + std::to_string(listener.port());
    EXPECT_TRUE(
        waitFor([&] { return getJson(engine.port(), listenerEvents).at("entries").as_array().size() == 1; }, 10s));
    auto connections =
        getJson(engine.port(), "/api/history?type=socket_opened&port=" + std::to_string(engine.port()) + "&limit=1000");
    EXPECT_GT(connections.at("entries").as_array().size(), 100u);
    EXPECT_EQ(getJson(engine.port(), "/api/health").at("history").at("notStored").as_int64(), 0);
  });
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

}  // namespace
