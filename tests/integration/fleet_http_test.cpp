// What a fleet's own engines read from a real engine: /metrics and the textfile checked
// by promtool, a real Prometheus scraping the engine and a real node_exporter's textfile
// collector, and the event log a shipper reads, under a burst and on a full disk.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "integration/fleet_checks.h"
#include "integration/history_helpers.h"
#include "support/child_posix.h"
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

// Each tool path is probed with access(X_OK); the test that needs it is skipped when it is not
// executable.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// Splits on '\n' with getline, which drops the separators: "a\nb\n" gives {"a", "b"} and not a
// trailing empty line, and an empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of one sample line "name{labels} value", or nullopt when absent.
std::optional<double> sampleValue(const std::string& text, const std::string& series) {
  for (const auto& line : lines(text)) {
    // The series must be followed by a space, so "ostrel_kernel_events" does not match the line
    // "ostrel_kernel_events_lost_total 0". The first matching line wins, and stod reads only the
    // leading number, so "3 1700" gives 3.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // Comparing this nullopt with a number in EXPECT_EQ fails, so a missing series fails those
  // checks.
  return std::nullopt;
}

TEST(FleetMetrics, MetricsAndTextfilePassPromtoolUnderTheReadBoundary) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
  StoreFolder folder;
  const std::string textfiles = folder.at("textfiles");
  fs::create_directory(textfiles);
  // A TCP listener on all interfaces, so the all_interfaces gauge must count at least one; its
  // port must then not appear in the text.
  TestSocket exposed = TestSocket::tcpListener("0.0.0.0");
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-textfile-dir", textfiles}, "100ms");

  HttpReply reply = httpRequest(engine.port(), "GET", "/metrics");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = reply.body;
  for (const char* family :
       {"ostrel_endpoints", "ostrel_listeners", "ostrel_exposed_listeners", "ostrel_baseline_drift",
        "ostrel_capture_duration_seconds", "ostrel_events_published_total", "ostrel_stream_events_dropped_total",
        "ostrel_actions_total", "ostrel_refused_callers_total", "ostrel_history_size_bytes", "ostrel_build_info",
        "ostrel_listeners_opened_total", "ostrel_kernel_events", "ostrel_kernel_events_lost_total"}) {
    // The trailing space makes the family match exactly: "ostrel_listeners" is not satisfied by
    // the HELP line of "ostrel_listeners_opened_total".
    EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  // value_or(0) turns a missing series into 0, which fails the check of at least 1.
  EXPECT_GE(sampleValue(text, R"(ostrel_listeners{protocol="tcp",reach="all_interfaces"})").value_or(0), 1) << text;
  // Present and exactly 0; a missing series fails as well.
  EXPECT_EQ(sampleValue(text, "ostrel_kernel_events"), 0) << "this engine polls";
  for (const char* reach : {"specific_interface", "loopback", "unknown"}) {
    // Only presence is checked: each reach must have a series even when its count is 0.
    EXPECT_TRUE(sampleValue(text, std::string(R"(ostrel_listeners_opened_total{reach=")") + reach + "\"}")) << reach;
  }
  // No series names a port or a process: their number cannot grow with the machine's sockets.
  EXPECT_EQ(text.find("port=\""), std::string::npos);
  EXPECT_EQ(text.find("pid=\""), std::string::npos);
  // The exposed port number must not occur anywhere in the body, not only in a label.
  EXPECT_EQ(text.find(std::to_string(exposed.port())), std::string::npos);
  // Written to a file because promtoolProblems feeds promtool through a shell redirect from a
  // path.
  std::ofstream(folder.at("scraped.prom")) << text;
  EXPECT_EQ(promtoolProblems(folder.at("scraped.prom")), "");

  const std::string prom = textfiles + "/ostrel.prom";
  // The engine writes the textfile on its own; this waits up to 10 s for the first one.
  ASSERT_TRUE(waitFor([&] { return fs::exists(prom); }, 10s));
  EXPECT_EQ(promtoolProblems(prom), "");
  // Rewritten every interval, never seen half written, nothing else left in the folder.
  auto first = fs::last_write_time(prom);
  // A changed modification time after the first one seen shows the file is rewritten, not written
  // once.
  EXPECT_TRUE(waitFor([&] { return fs::last_write_time(prom) != first; }, 5s));
  // Twenty reads about 20 ms apart. Each must end in a newline and hold the build_info HELP, so a
  // half-written file seen during a rewrite fails.
  for (int i = 0; i < 20; ++i) {
    std::string now = readText(prom);
    ASSERT_TRUE(now.ends_with("\n") && now.find("# HELP ostrel_build_info") != std::string::npos) << now;
    std::this_thread::sleep_for(20ms);
  }

  // The read boundary holds for /metrics as for every read.
  EXPECT_EQ(
      httpRequest(engine.port(), "GET", "/metrics", {"Host: metrics.example:" + std::to_string(engine.port())}).status,
      403);
  // Both a foreign Host header and a cross-site fetch get 403 on /metrics.
  EXPECT_EQ(httpRequest(engine.port(), "GET", "/metrics", {"Sec-Fetch-Site: cross-site"}).status, 403);
  // An action the guard refuses is counted under its result.
  httpRequest(engine.port(), "POST", "/api/baseline", {"Content-Type: application/json"}, "{}");
  EXPECT_EQ(sampleValue(httpRequest(engine.port(), "GET", "/metrics").body,
                        R"(ostrel_actions_total{action="baseline",result="refused"})"),
            1);
}

// A Prometheus query's result: the value of its one series, nullopt while it has none.
std::optional<double> queryOne(int port, const std::string& promql) {
  std::string target = "/api/v1/query?query=";
  // Percent-encodes every byte but letters, digits and '_': '{' becomes "%7B" and '"' becomes
  // "%22".
  for (unsigned char c : promql) {
    if (std::isalnum(c) || c == '_') {
      target += static_cast<char>(c);
    } else {
      // Four bytes hold "%XX" and the terminating NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      target += hex;
    }
  }
  HttpReply reply;
  // Errors while Prometheus is not yet listening become nullopt, so a waitFor around this keeps
  // polling instead of failing.
  try {
    reply = httpRequest(port, "GET", target);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (reply.status != 200) return std::nullopt;
  // An instant query's result is an array of series, each with "value" as [timestamp, "number as
  // string"].
  auto result = json::parse(reply.body).at("data").at("result").as_array();
  // No series yet, or more than one, both give nullopt, so the callers' comparisons stay false.
  if (result.size() != 1) return std::nullopt;
  // Index 1 is the sample's value, sent as a string and parsed here.
  return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
}

TEST(FleetMetrics, PrometheusSeesANewListenerThroughTheEngineAndTheTextfileCollector) {
  for (const char* tool : {kPrometheus, kNodeExporter}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
  }
  StoreFolder folder;
  const std::string textfiles = folder.at("textfiles");
  fs::create_directory(textfiles);
  // Its own network: only the test's listener is on all interfaces, and nothing the
  // test starts can be reached from beyond this machine.
  auto failed = inPrivateNetwork([&] {
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-textfile-dir", textfiles}, "200ms");
    // Both tools listen on loopback ports only, inside the private network.
    const int nodePort = freeLoopbackPort();
    RunningProgram node({kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(nodePort),
                         "--collector.disable-defaults", "--collector.textfile",
                         "--collector.textfile.directory=" + textfiles});
    const int promPort = freeLoopbackPort();
    // Scraping every second keeps the waits below in seconds; one job per target lets queries tell
    // the engine's /metrics from node_exporter's reading of the textfile.
    std::ofstream(folder.at("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n"
           "  - job_name: ostrel\n    static_configs:\n      - targets: ['127.0.0.1:"
        << engine.port()
        << "']\n"
           "  - job_name: node\n    static_configs:\n      - targets: ['127.0.0.1:"
        << nodePort << "']\n";
    RunningProgram prometheus({kPrometheus, "--config.file=" + folder.at("prometheus.yml"),
                               "--storage.tsdb.path=" + folder.at("tsdb"),
                               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
    // The job label picks the path: "ostrel" is the engine scraped directly, "node" is the same
    // gauge through the textfile collector.
    auto listeners = [&](const char* job) {
      return queryOne(promPort,
                      std::string("ostrel_listeners{job=\"") + job + "\",protocol=\"tcp\",reach=\"all_interfaces\"}");
    };
    auto opened = [&](const char* job) {
      return queryOne(promPort,
                      std::string("ostrel_listeners_opened_total{job=\"") + job + "\",reach=\"all_interfaces\"}");
    };
    // Both paths must first report 0 before the test opens its listener, so the later 1 can only
    // be that listener. The 40 s covers Prometheus starting and its first scrapes.
    ASSERT_TRUE(waitFor([&] { return listeners("ostrel") == 0.0 && listeners("node") == 0.0; }, 40s))
        << "prometheus: " << prometheus.stderrText() << "\nnode_exporter: " << node.stderrText();

    // Opened only after the baseline of 0 is seen on both paths.
    TestSocket exposed = TestSocket::tcpListener("0.0.0.0");
    // On failure, -1 marks a path that still had no single series.
    EXPECT_TRUE(waitFor([&] { return listeners("ostrel") == 1.0 && listeners("node") == 1.0; }, 20s))
        << listeners("ostrel").value_or(-1) << " " << listeners("node").value_or(-1);
    // The opened counter must have counted the listener through both paths.
    EXPECT_TRUE(waitFor([&] { return opened("ostrel") >= 1.0 && opened("node") >= 1.0; }, 20s));
  });
  // inPrivateNetwork returns a reason when no namespace can be made; the test is then skipped, not
  // failed.
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

// The event log's lines, each parsed; a line that is no JSON object fails the test.
std::vector<json::object> logLines(const std::string& path) {
  std::vector<json::object> out;
  for (const auto& line : lines(readText(path))) {
    json::error_code ec;
    auto value = json::parse(line, ec);
    // A line that does not parse records a failure but the scan goes on; a parsed value that is
    // not an object is left out quietly.
    EXPECT_FALSE(ec) << line;
    if (!ec && value.is_object()) out.push_back(value.as_object());
  }
  return out;
}

// Walks nested keys and returns the value at the last key. For {"server":{"port":80}},
// {"server","port"} gives 80, while {"server","port","x"} gives nullptr because 80 is no object.
// An empty path gives nullptr.
const json::value* field(const json::object& o, const std::vector<const char*>& path) {
  const json::value* at = nullptr;
  const json::object* in = &o;
  for (const char* key : path) {
    // Set when the previous value was no object.
    if (in == nullptr) return nullptr;
    at = in->if_contains(key);
    if (at == nullptr) return nullptr;
    in = at->if_object();
  }
  return at;
}

TEST(FleetEventLog, ABurstOfListenersIsOneLineEachWithTheSchemasFields) {
  StoreFolder folder;
  const std::string log = folder.at("events.ndjson");
  auto failed = inPrivateNetwork([&] {
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-events-log", log}, "100ms");
    // After its first capture, so that each of the burst is an opening, not a start.
    ASSERT_TRUE(waitFor([&] { return !getJson(engine.port(), "/api/health").at("lastSnapshotMetrics").is_null(); }));
    std::vector<TestSocket> burst;
    std::set<int64_t> ports;
    // Forty loopback listeners; their ports are the set the log lines are matched against.
    for (int i = 0; i < 40; ++i) {
      burst.push_back(TestSocket::tcpListener("127.0.0.1"));
      ports.insert(burst.back().port());
    }
    // One connection to the first: its two ends name the client's end as the source.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Connects to the first listener of the burst.
    to.sin_port = htons(static_cast<uint16_t>(burst.front().port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Accepted, so the server end has this process as its owner.
    int accepted = ::accept(burst.front().fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // Lines whose event.action is "socket_opened" and whose server.port is one of the burst's
    // ports.
    auto openedOurs = [&] {
      std::vector<json::object> out;
      for (auto& line : logLines(log)) {
        const auto* action = field(line, {"event", "action"});
        const auto* port = field(line, {"server", "port"});
        if (action && *action == "socket_opened" && port && ports.contains(port->as_int64())) out.push_back(line);
      }
      return out;
    };
    // At least one line per port within 20 s. The exact count is checked only after the pause
    // below.
    ASSERT_TRUE(waitFor([&] { return openedOurs().size() >= ports.size(); }, 20s)) << openedOurs().size();
    std::this_thread::sleep_for(500ms);  // a line too many would come with the next captures
    auto opened = openedOurs();
    // Exactly one line per listener: a duplicate written by a later capture would make it larger.
    ASSERT_EQ(opened.size(), ports.size());
    const std::string self = selfExePath();
    for (const auto& line : opened) {
      for (const auto& path : std::vector<std::vector<const char*>>{{"@timestamp"},
                                                                    {"host", "name"},
                                                                    {"event", "severity"},
                                                                    {"network", "transport"},
                                                                    {"server", "ip"},
                                                                    {"process", "pid"},
                                                                    {"process", "name"},
                                                                    {"process", "executable"},
                                                                    {"message"}}) {
        EXPECT_NE(field(line, path), nullptr) << path.front() << " in " << json::serialize(line);
      }
      EXPECT_EQ(*field(line, {"network", "transport"}), "tcp");
      EXPECT_EQ(*field(line, {"server", "ip"}), "127.0.0.1");
      // The burst's sockets belong to this test process, so each line names its pid and
      // executable.
      EXPECT_EQ(field(line, {"process", "pid"})->as_int64(), ::getpid());
      EXPECT_EQ(field(line, {"process", "executable"})->as_string(), self);
      // The timestamp must end in "Z".
      EXPECT_TRUE(std::string(field(line, {"@timestamp"})->as_string()).ends_with("Z"));
    }
    // Both ends of the connection, each naming the client's end, which opened it, as the
    // source. (The accepted end may show twice: without an owner while it waited to be
    // accepted, then with ours.)
    sockaddr_in own{};
    socklen_t ownSize = sizeof own;
    // The client end's local port, chosen by the kernel at connect.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize), 0);
    const int64_t clientPort = ntohs(own.sin_port);
    std::set<int64_t> sides;  // the local port of each end seen
    ASSERT_TRUE(waitFor(
        [&] {
          // Cleared on each poll, because waitFor calls this repeatedly over a log that only
          // grows.
          sides.clear();
          for (auto& line : logLines(log)) {
            const auto* dport = field(line, {"destination", "port"});
            if (dport == nullptr || dport->as_int64() != burst.front().port()) continue;
            const auto* action = field(line, {"event", "action"});
            if (!action || *action != "socket_opened") continue;
            EXPECT_EQ(*field(line, {"network", "direction"}), "internal");
            EXPECT_EQ(field(line, {"source", "port"})->as_int64(), clientPort);
            // "tcp|127.0.0.1|<local port>|...": the end the line is about.
            std::istringstream fingerprint(std::string(field(line, {"ostrel", "fingerprint"})->as_string()));
            std::string part;
            for (int i = 0; i < 3; ++i) std::getline(fingerprint, part, '|');
            sides.insert(std::stoll(part));
          }
          // Two distinct local ports means both ends were logged: the listener's port for the
          // accepted end, and clientPort for the client end. The set absorbs the accepted end
          // appearing twice.
          return sides.size() == 2;
        },
        10s))
        << sides.size() << " ends";
    ::close(accepted);
    ::close(fd);
    // The timeline's records come too, marked as such.
    bool timelineSeen = false;
    // Any line with event.dataset "ostrel.timeline" sets the flag.
    for (auto& line : logLines(log)) timelineSeen |= *field(line, {"event", "dataset"}) == "ostrel.timeline";
    EXPECT_TRUE(timelineSeen);
    // The engine's own status of the event log: still "ok" and nothing lost after the burst.
    auto status = getJson(engine.port(), "/api/health").at("eventsLog");
    EXPECT_EQ(status.at("status"), "ok") << json::serialize(status);
    EXPECT_EQ(status.at("lost"), 0);
  });
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

TEST(FleetEventLog, AFullDiskIsSaidAndTheEngineServesOn) {
  StoreFolder folder;
  const std::string disk = folder.at("disk");
  SmallDisk small(disk);
  // refused() holds a reason when no small disk can be made; the test is then skipped.
  if (small.refused()) GTEST_SKIP() << *small.refused();
  auto failed = inPrivateNetwork([&] {
    // Keeps opening listeners, so the engine keeps writing events after the disk fills.
    SocketChurn churn(SocketChurn::Style::listeners);
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-events-log", disk + "/events.ndjson"}, "100ms");
    auto status = [&] { return getJson(engine.port(), "/api/health").at("eventsLog"); };
    // Some lines are written before the fill, so the failure that follows comes from the full disk
    // and not from the setup.
    ASSERT_TRUE(waitFor([&] { return status().at("written").as_int64() > 0; }, 20s)) << json::serialize(status());
    small.fill();
    // Health must turn "failing" and give a reason holding the system's "No space left" text.
    ASSERT_TRUE(waitFor([&] { return status().at("status") == "failing"; }, 20s)) << json::serialize(status());
    EXPECT_NE(std::string(status().at("reason").as_string()).find("No space left"), std::string::npos)
        << json::serialize(status());
    // One timeline message for the failure, however many writes failed.
    EXPECT_EQ(countMessages(timeline(engine.port()), "Event log write failed"), 1u);
    EXPECT_EQ(httpRequest(engine.port(), "GET", "/api/snapshot").status, 200);
    // While writes fail the engine keeps serving, and the failing gauge reads 1.
    EXPECT_EQ(sampleValue(httpRequest(engine.port(), "GET", "/metrics").body, "ostrel_events_log_failing"), 1);

    // With room again the status returns to "ok", said once more on the timeline.
    small.makeRoom();
    ASSERT_TRUE(waitFor([&] { return status().at("status") == "ok"; }, 20s)) << json::serialize(status());
    EXPECT_EQ(countMessages(timeline(engine.port()), "Event log writes again."), 1u);
    // Every line is whole: what the full disk cut short was taken back.
    for (const auto& line : lines(readText(disk + "/events.ndjson"))) {
      json::error_code ec;
      json::parse(line, ec);
      ASSERT_FALSE(ec) << line;
    }
  });
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

}  // namespace
