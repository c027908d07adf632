// The event log's writer against real files: rotation keeps the number of files asked
// for and cuts only between lines; a file it cannot write is said once, what waits is
// written once it can, and what the queue could not take is counted and said.

#include "server/event_log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/prometheus_text.h"
#include "server/event_log_lines.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ostrel::server;
using ostrel::testing::TempDir;

namespace {

// Collects the log's notices under a mutex, since they can come from threads other than the
// test's. The lambda below holds this, so a Notices must outlive the log it is given to, as both
// tests arrange by declaring it first.
struct Notices {
  std::mutex mu;
  std::vector<std::string> said;
  EventLog::Notice notice() {
    return [this](const std::string& severity, const std::string& message) {
      std::lock_guard lock(mu);
      said.push_back(severity + ": " + message);
    };
  }
  // Counts the notices that contain part; count("") matches every notice.
  size_t count(const std::string& part) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(said.begin(), said.end(),
                                             [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
};

TimelineRecord record(int i) {
  return TimelineRecord{ostrel::base::nowUtc(), "record " + std::to_string(i), "Info", "snapshot", {}, i};
}

// Binary mode keeps line endings as written, so each getline line is one record of the NDJSON
// file.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EventLog, RotationKeepsTheFilesAskedForAndCutsOnlyBetweenLines) {
  TempDir dir;
  const std::string path = dir.path("events.ndjson");
  // A 4096-byte limit per file and three rotated files: the current file plus .1 to .3.
  EventLogSettings settings{path, 4096, 3};
  Notices notices;
  {
    EventLog log(settings, "host-a", nullptr, notices.notice(), nullptr);
    // From several threads at once, as the sampler and the request threads add.
    std::vector<std::thread> writers;
    // Four threads each add 100 records, so 400 are expected as written.
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < 100; ++i) log.add(record(t * 1000 + i));
      });
    }
    for (auto& w : writers) w.join();
    // flush comes before status, so the counters include everything that was queued.
    log.flush();
    EXPECT_EQ(log.status().written, 400);
    EXPECT_FALSE(log.status().failing);
  }
  // Every line of every file must parse as whole JSON, which shows that rotation never splits a
  // line; the file sizes stay within the limit.
  for (const char* name : {"events.ndjson", "events.ndjson.1", "events.ndjson.2", "events.ndjson.3"}) {
    ASSERT_TRUE(fs::exists(dir.path(name))) << name;
    EXPECT_LE(fs::file_size(dir.path(name)), 4096u) << name;
    for (const auto& line : fileLines(dir.path(name))) {
      auto parsed = json::parse(line).as_object();
      EXPECT_EQ(parsed.at("host").at("name"), "host-a");
      EXPECT_EQ(parsed.at("event").at("dataset"), "ostrel.timeline");
    }
  }
  // No .4 file, so the oldest rotated file is dropped rather than kept.
  EXPECT_FALSE(fs::exists(dir.path("events.ndjson.4")));
  // Nothing was said at all, not even at Info.
  EXPECT_EQ(notices.count(""), 0u);
}

TEST(EventLog, AFailingFileIsSaidOnceAndWhatWaitedIsWrittenOnceItCan) {
  TempDir dir;
  // The folder does not exist yet, so opening the file fails until it is created below.
  const std::string folder = dir.path("later");
  const std::string path = folder + "/events.ndjson";
  // The fourth field caps the queue at ten, as the 15 lost from 25 show.
  EventLogSettings settings{path, 1 << 20, 2, 10, std::chrono::milliseconds(20)};
  Notices notices;
  std::atomic<int> changes{0};
  EventLog log(settings, "host-a", nullptr, notices.notice(), [&] { ++changes; });
  for (int i = 0; i < 25; ++i) log.add(record(i));
  log.flush();
  auto failing = log.status();
  EXPECT_TRUE(failing.failing);
  EXPECT_NE(failing.reason.find("open " + path), std::string::npos) << failing.reason;
  EXPECT_EQ(failing.lost, 15);  // ten wait; the queue took no more
  // Repeated failed attempts still give only one High notice.
  EXPECT_EQ(notices.count("High: Event log write failed: open " + path), 1u);

  fs::create_directory(folder);
  // Polls for up to 500 × 10 ms while the log retries on its own.
  for (int spin = 0; spin < 500 && log.status().failing; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log.flush();
  EXPECT_FALSE(log.status().failing);
  // Only the ten queued lines reach the file; the 15 refused lines are counted, never written.
  EXPECT_EQ(log.status().written, 10);
  EXPECT_EQ(fileLines(path).size(), 10u);
  EXPECT_EQ(notices.count("Info: Event log writes again."), 1u);
  // The loss is said once, after writing resumes.
  EXPECT_EQ(notices.count("High: Event log fell behind: 15 lines were not written."), 1u);
  // The change callback runs twice: once on failing and once on recovering.
  EXPECT_EQ(changes.load(), 2);
}

ostrel::core::Event socketEvent(std::string local, int64_t localPort, std::string remote, int64_t remotePort,
                                std::string state) {
  ostrel::core::Event e;
  e.type = ostrel::core::kEventSocketOpened;
  e.at = ostrel::base::nowUtc();
  e.socket = {"tcp", std::move(local), localPort,       std::move(remote), remotePort, std::move(state), 42,
              "srv", "/usr/bin/srv",   "all_interfaces"};
  // The fingerprint is computed from the socket itself, as the diff's events carry it.
  e.fingerprint = e.socket.fingerprint();
  return e;
}

// A listener has only a server end and no direction. A connection to a port in the listening set
// is inbound, with the remote as source. Other connections are outbound, with the local end as
// source. The loopback case reaches port 8080 yet is internal.
TEST(EventLogLines, ConnectionsNameTheEndThatOpenedThemAsTheSource) {
  struct Case {
    const char* name;
    ostrel::core::Event event;
    const char* direction;  // "" for a listener
    const char* source;     // "ip:port" of source, or of server for a listener
    const char* destination;
  } cases[] = {
      {"listener", socketEvent("0.0.0.0", 8080, "", 0, "LISTENING"), "", "0.0.0.0:8080", ""},
      {"accepted", socketEvent("10.0.0.5", 8080, "10.0.0.9", 50000, "ESTABLISHED"), "inbound", "10.0.0.9:50000",
       "10.0.0.5:8080"},
      {"opened", socketEvent("10.0.0.5", 41000, "93.184.216.34", 443, "ESTABLISHED"), "outbound", "10.0.0.5:41000",
       "93.184.216.34:443"},
      {"loopback", socketEvent("127.0.0.1", 41000, "127.0.0.1", 8080, "ESTABLISHED"), "internal", "127.0.0.1:41000",
       "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // The third argument is the set of listening ports; it is what makes the connection to local
    // port 8080 inbound.
    auto line = eventLogLine(c.event, "host-a", {8080});
    ASSERT_TRUE(line.ends_with("\n")) << c.name;
    auto o = json::parse(line).as_object();
    // Returns "ip:port" for an end object, or an empty string when the line has none.
    auto end = [&](const char* key) {
      if (!o.contains(key)) return std::string();
      const auto& e = o.at(key).as_object();
      return std::string(e.at("ip").as_string()) + ":" + std::to_string(e.at("port").as_int64());
    };
    EXPECT_EQ(o.at("event").at("action"), "socket_opened") << c.name;
    EXPECT_EQ(o.at("process").at("pid"), 42) << c.name;
    EXPECT_EQ(o.at("network").at("transport"), "tcp") << c.name;
    if (*c.direction == '\0') {
      EXPECT_EQ(end("server"), c.source) << c.name;
      EXPECT_FALSE(o.at("network").as_object().contains("direction")) << c.name;
      EXPECT_EQ(o.at("event").at("severity"), 3) << c.name;  // High: a new listener on all interfaces
    } else {
      EXPECT_EQ(o.at("network").at("direction"), c.direction) << c.name;
      EXPECT_EQ(end("source"), c.source) << c.name;
      EXPECT_EQ(end("destination"), c.destination) << c.name;
    }
  }
  // This record's details are JSON text; its account, pid and process name fill user.name,
  // process.pid and process.name.
  TimelineRecord refused{ostrel::base::nowUtc(),
                         "Refused POST /api/baseline",
                         "Medium",
                         "action",
                         R"({"account":"mallory","pid":77,"processName":"curl"})",
                         9};
  auto o = json::parse(eventLogLine(refused, "host-a")).as_object();
  EXPECT_EQ(o.at("user").at("name"), "mallory");
  EXPECT_EQ(o.at("process").at("pid"), 77);
  EXPECT_EQ(o.at("process").at("name"), "curl");
  // Medium maps to numeric severity 2, just as High gives 3 above, and the text form is kept under
  // ostrel.severity.
  EXPECT_EQ(o.at("event").at("severity"), 2);
  EXPECT_EQ(o.at("ostrel").at("severity"), "Medium");
}

TEST(PrometheusText, EscapesLabelsAndHelpAndWritesHistogramsCumulatively) {
  ostrel::base::PrometheusText out;
  // In help text, backslash and newline are escaped; label values also escape the double quote.
  out.family("x_total", "counter", "a \\ help\nline").sample(3, {{"path", "a\"b\\c\nd"}});
  // Counts 1 and 3 are written as given for bounds 0.1 and 1, and the +Inf bucket takes the total
  // count of 4, followed by sum and count.
  out.family("d_seconds", "histogram", "h").histogram({0.1, 1}, {1, 3}, 2.5, 4);
  EXPECT_EQ(out.text(),
            "# HELP x_total a \\\\ help\\nline\n# TYPE x_total counter\nx_total{path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP d_seconds h\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.1\"} 1\nd_seconds_bucket{le=\"1\"} 3\nd_seconds_bucket{le=\"+Inf\"} 4\n"
            "d_seconds_sum 2.5\nd_seconds_count 4\n");
}

}  // namespace
