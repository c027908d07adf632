// The cross-built engine under Wine, spoken to from the Linux side: `serve` answers
// HTTP, streams the change when this Linux process opens a listener (with PID 0, as
// no Windows process owns it), and stops with status 0 on SIGINT, which Wine hands
// the program as Ctrl+C, while a stream and an idle keep-alive connection are open.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "engine_health.h"
#include "support/child_posix.h"
#include "support/http_client_posix.h"
#include "support/proc_net_posix.h"
#include "support/sockets_posix.h"

namespace ostrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// TCP rows of the host on their way out or in (neither listening nor established): each
// will leave the tables, or change state, without anyone here acting.
int passingTcpRows() {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& row : ostrel::testing::procNetRows(table)) count += row.state != "01" && row.state != "0A";
  }
  return count;
}

// A capture's events go out closings first, and a stream's queue holds 64: when more
// than that many rows leave the host between two captures, a listener's opening is
// dropped with the rest. The TIME_WAIT rows the rest of the suite leaves behind expire
// within a minute; the checks wait for that. Returns the last count seen.
constexpr int kQuietHost = 32;  // half a stream's queue
int awaitQuietHost(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int passing = passingTcpRows();
  while (passing > kQuietHost && Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    passing = passingTcpRows();
  }
  return passing;
}

// The body of a chunked event stream, frame by frame as the engine sends them.
class EventStream {
 public:
  explicit EventStream(int port) : connection_(port) {
    connection_.send(requestText("GET", "/events", port, {}, "", true));
  }

  // The response head, or "" when it did not come in time.
  std::string head(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return "";
    }
    std::string head = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
    return head;
  }

  // The next whole server-sent event or comment block (up to its blank line);
  // nullopt when none came in time or the stream ended.
  std::optional<std::string> nextFrame(Clock::time_point deadline) {
    for (;;) {
      decodeChunks();
      if (auto end = body_.find("\n\n"); end != std::string::npos) {
        std::string frame = body_.substr(0, end + 2);
        body_.erase(0, end + 2);
        return frame;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  HttpConnection& connection() { return connection_; }

 private:
  bool fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    auto more = connection_.readSome(left);
    if (!more) return false;
    raw_ += *more;
    return true;
  }

  void decodeChunks() {
    for (;;) {
      const size_t sizeEnd = raw_.find("\r\n");
      if (sizeEnd == std::string::npos) return;
      const size_t size = std::stoul(raw_.substr(0, sizeEnd), nullptr, 16);
      if (raw_.size() < sizeEnd + 2 + size + 2) return;
      body_ += raw_.substr(sizeEnd + 2, size);
      raw_.erase(0, sizeEnd + 2 + size + 2);
    }
  }

  HttpConnection connection_;
  std::string raw_;   // bytes as received, still chunked
  std::string body_;  // de-chunked, not yet returned
};

// Reads frames until an event of that type about the fingerprint arrives; returns its
// JSON, or nullopt at the deadline. Every frame must have the stream's event shape.
std::optional<json::object> awaitEvent(EventStream& stream, const std::string& type, const std::string& fingerprint,
                                       Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (auto frame = stream.nextFrame(deadline)) {
    const std::string prefix = "event: ";
    const size_t dataAt = frame->find("\ndata: ");
    EXPECT_TRUE(frame->starts_with(prefix) && dataAt != std::string::npos) << *frame;
    if (dataAt == std::string::npos) continue;
    const std::string name = frame->substr(prefix.size(), dataAt - prefix.size());
    const std::string data = frame->substr(dataAt + 7, frame->size() - (dataAt + 7) - 2);
    EXPECT_EQ(data.find('\n'), std::string::npos) << "one line of JSON: " << *frame;
    boost::system::error_code ec;
    auto event = json::parse(data, ec);
    EXPECT_FALSE(ec) << *frame;
    if (ec || !event.is_object()) continue;
    const auto& o = event.get_object();
    EXPECT_EQ(o.at("type").as_string(), name) << *frame;
    if (name == type && o.at("fingerprint").as_string() == fingerprint) return o;
  }
  return std::nullopt;
}

TEST(ServeUnderWine, AnswersStreamsALinuxListenerAndStopsOnCtrlC) {
  ASSERT_TRUE(std::filesystem::exists(OSTREL_SERVICE_EXE))
      << OSTREL_SERVICE_EXE << " is missing; build it with scripts/windows-tests.sh";
  const int port = freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  RunningProgram engine({OSTREL_WINE_RUN, OSTREL_SERVICE_EXE, "serve", "-addr", addr, "-interval", "500ms"});
  std::string log;
  auto logSoFar = [&]() -> const std::string& { return log += engine.stderrText(); };

  // A first start may have to bring up Wine's prefix and system processes.
  auto health = awaitHealth(port, 120s);
  ASSERT_TRUE(health) << "no answer on " << addr << ":\n" << logSoFar();
  EXPECT_EQ(health->at("status").as_string(), "ok");
  EXPECT_EQ(health->at("addr").as_string(), addr);
  EXPECT_EQ(health->at("port").as_string(), std::to_string(port));
  EXPECT_EQ(health->at("config").at("interval").as_string(), "500ms");

  // A request that reached us through another name (DNS rebinding) learns nothing; a
  // Linux program, which no Windows process stands for, may not act; the engine goes on.
  auto once = [&](const std::string& method, const std::string& target, const std::vector<std::string>& headers) {
    HttpConnection c(port);
    c.send(requestText(method, target, port, headers, method == "POST" ? "{}" : ""));
    return c.readReply(60s);
  };
  auto foreign = once("GET", "/api/snapshot", {"Host: attacker.example:" + std::to_string(port)});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "{\"error\":\"request host does not match the local Ostrel service\"}\n");
  auto unidentified = once("POST", "/api/baseline", {"X-Ostrel-Token: 0"});
  ASSERT_TRUE(unidentified);
  EXPECT_EQ(unidentified->status, 403);
  EXPECT_EQ(unidentified->body, "{\"error\":\"caller is not allowed to change this machine\"}\n");
  ASSERT_TRUE(awaitHealth(port, 30s)) << logSoFar();

  // An event needs a capture before the listener opens to compare with; the first
  // capture's metrics in health show that the sampler has one.
  const auto deadline = Clock::now() + 150s;
  while (health && health->at("lastSnapshotMetrics").is_null() && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    health = awaitHealth(port, 10s);
  }
  ASSERT_TRUE(health && health->at("lastSnapshotMetrics").is_object()) << "no capture succeeded:\n" << logSoFar();
  EXPECT_EQ(health->at("lastSnapshotMetrics").at("collector").as_string(), "windows_iphelper");
  // Asked for the kernel's events by default, Windows polls and says why.
  EXPECT_EQ(health->at("config").at("kernelEvents"), json::value(true));
  EXPECT_EQ(health->at("collector_mode"), json::value("polling"));
  EXPECT_EQ(health->at("collector_reason"), json::value("kernel socket events are not available on Windows yet"));

  const int passing = awaitQuietHost(150s);
  ASSERT_LE(passing, kQuietHost) << "the host never settled: " << passing
                                 << " TCP rows still closing or opening, more than a stream's queue can take";

  EventStream stream(port);
  const std::string head = stream.head(30s);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(stream.nextFrame(Clock::now() + 30s), ": connected\n\n");

  // With thousands of sockets on the host a capture under Wine takes half a minute, and
  // about half of them fail because a table grew between its size query and its fill;
  // the sampler goes on at the next tick, so the waits are long.
  auto listener = TestSocket::tcpListener("127.0.0.1");
  const std::string fingerprint = "tcp|127.0.0.1|" + std::to_string(listener.port()) + "|0.0.0.0|0|0";
  auto opened = awaitEvent(stream, "socket_opened", fingerprint, 180s);
  ASSERT_TRUE(opened) << "no socket_opened for " << fingerprint << ":\n" << logSoFar();
  const auto& socket = opened->at("socket").as_object();
  EXPECT_EQ(socket.at("local_port").as_int64(), listener.port());
  EXPECT_EQ(socket.at("state").as_string(), "LISTENING");
  EXPECT_EQ(socket.at("scope").as_string(), "loopback");
  EXPECT_EQ(socket.at("pid").as_int64(), 0) << "no Windows process owns a Linux socket";

  listener.close();
  EXPECT_TRUE(awaitEvent(stream, "socket_closed", fingerprint, 180s)) << logSoFar();

  // Neither an open stream nor an idle keep-alive connection may hold the stop up.
  HttpConnection idle(port);
  ASSERT_TRUE(idle.send(requestText("GET", "/api/health", port, {}, "", true)));
  auto reply = idle.readReply(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // The stop gives running requests 5 s; Wine needs a moment more to end the process.
  const auto interrupted = Clock::now();
  const int status = engine.signalAndWait(SIGINT, 15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - interrupted);
  EXPECT_EQ(status, 0) << "after " << took.count() << " ms:\n" << logSoFar();
  EXPECT_TRUE(stream.connection().awaitClose(5s));
  EXPECT_TRUE(idle.awaitClose(5s));
  EXPECT_NE(logSoFar().find("ostrel native service listening on http://" + addr), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
