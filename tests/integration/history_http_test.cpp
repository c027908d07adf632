// The engine's history over HTTP and across restarts: what it saw stays queryable, and
// an engine without its store says why and serves on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "integration/history_helpers.h"
#include "support/child_posix.h"
#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/private_network_posix.h"
#include "support/sockets_posix.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace ostrel::testing;

namespace {

std::vector<std::string> timesOf(const json::array& records, const std::string& part) {
  std::vector<std::string> times;
  for (const auto& r : records) {
    if (std::string(r.at("message").as_string()).find(part) != std::string::npos) {
      times.emplace_back(r.at("atUtc").as_string());
    }
  }
  return times;
}

TEST(HistoryOverHttp, WhatTheEngineSawOutlivesARestart) {
  // The engine reads every socket of its network: a namespace of the test's own keeps
  // the sockets of whatever else the machine runs out of the 200 records it compares.
  auto failed = inPrivateNetwork([] {
    StoreFolder folder;
    auto listener = TestSocket::tcpListener("0.0.0.0");
    const std::string port = std::to_string(listener.port());
    const std::string closedLine = "socket_closed TCP/" + port + " (";
    std::string recordTime;
    json::array entries;  // the history of the port before the restart
    // The times of the timeline's lines of its closing: a restart gives them back as they were.
    std::vector<std::string> closedTimes;
    {
      EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", folder.store()});
      auto health = getJson(engine.port(), "/api/health").at("history");
      EXPECT_EQ(health.at("status"), "ok");
      EXPECT_EQ(health.at("path"), folder.store().c_str());
      // The first capture's listener has no event, but it is sighted; the snapshot
      // route's record goes into the timeline and the store.
      ASSERT_TRUE(waitFor([&] {
        return !getJson(engine.port(), "/api/history/endpoints?type=listener&port=" + port)
                    .at("endpoints")
                    .as_array()
                    .empty();
      }));
      httpRequest(engine.port(), "GET", "/api/snapshot");
      listener.close();
      ASSERT_TRUE(waitFor([&] { return countMessages(timeline(engine.port()), closedLine) >= 1; }));
      // Newest first: the close, under the holder the listener had.
      entries = getJson(engine.port(), "/api/history?port=" + port).at("entries").as_array();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries[0].at("type"), "socket_closed");
      EXPECT_EQ(entries[0].at("event").at("socket").at("pid").as_int64(), ::getpid());
      closedTimes = timesOf(timeline(engine.port()), closedLine);
      for (const auto& r : timeline(engine.port())) {
        if (r.at("type") == "snapshot") recordTime = r.at("atUtc").as_string().c_str();
      }
      ASSERT_FALSE(recordTime.empty());

      // The console reads the store while the engine writes it.
      auto console = ostrel::testing::runProgram(
          {OSTREL_SERVICE_BIN, "history", "-history", folder.store(), "-port", port, "-json"}, 20s);
      ASSERT_EQ(console.status, 0) << console.err;
      EXPECT_EQ(json::parse(console.out).at("entries").as_array().size(), entries.size());
      EXPECT_EQ(engine.interrupt(10s), 0);
    }

    EngineProcess again(OSTREL_SERVICE_BIN, {"-history", folder.store()});
    auto records = timeline(again.port());
    bool kept = false;
    for (const auto& r : records) kept |= r.at("type") == "snapshot" && r.at("atUtc") == recordTime.c_str();
    EXPECT_TRUE(kept) << "the timeline starts from the store";
    EXPECT_EQ(timesOf(records, closedLine), closedTimes);
    EXPECT_EQ(getJson(again.port(), "/api/history?port=" + port).at("entries"), entries);
    auto sightings = getJson(again.port(), "/api/history/endpoints?port=" + port).at("endpoints").as_array();
    ASSERT_EQ(sightings.size(), 1u);
    EXPECT_EQ(sightings[0].at("open"), false);
    EXPECT_EQ(sightings[0].at("owners").as_array().at(0).at("pid").as_int64(), ::getpid());
    EXPECT_EQ(getJson(again.port(), "/api/history?type=snapshot").at("entries").as_array().size(), 1u);
    EXPECT_FALSE(getJson(again.port(), "/api/history/listeners?since=1h").at("points").as_array().empty());

    auto bad = httpRequest(again.port(), "GET", "/api/history?since=yesterday");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body).at("error"),
              "invalid parameter \"since\": must be an RFC 3339 time or a span such as 24h or 7d");
    EXPECT_EQ(httpRequest(again.port(), "POST", "/api/history").status, 405);
    // Reads of the history keep the boundary of every read.
    EXPECT_EQ(httpRequest(again.port(), "GET", "/api/history", {"Host: attacker.example"}).status, 403);
  });
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

TEST(HistoryOverHttp, AnEngineWithoutItsStoreSaysWhyAndServesOn) {
  StoreFolder folder;
  EngineProcess first(OSTREL_SERVICE_BIN, {"-history", folder.store()});
  EngineProcess second(OSTREL_SERVICE_BIN, {"-history", folder.store()});
  EngineProcess off(OSTREL_SERVICE_BIN, {"-history", "off"});
  struct Case {
    EngineProcess* engine;
    std::string status;
    std::string reason;
  } cases[] = {
      {&second, "unavailable", "history store " + folder.store() + " is in use by another engine"},
      {&off, "off", ""},
  };
  for (const auto& c : cases) {
    auto health = getJson(c.engine->port(), "/api/health").at("history");
    EXPECT_EQ(health.at("status"), c.status.c_str());
    if (c.reason.empty()) {
      EXPECT_TRUE(health.at("reason").is_null());
    } else {
      EXPECT_EQ(health.at("reason"), c.reason.c_str());
    }
    auto read = httpRequest(c.engine->port(), "GET", "/api/history");
    EXPECT_EQ(read.status, 503) << read.body;
    EXPECT_EQ(httpRequest(c.engine->port(), "GET", "/api/snapshot").status, 200);
    EXPECT_GE(timeline(c.engine->port()).size(), 1u) << "the timeline is kept in memory";
  }
  EXPECT_EQ(getJson(first.port(), "/api/health").at("history").at("status"), "ok");
}

}  // namespace
