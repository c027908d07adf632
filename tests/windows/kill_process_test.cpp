// Process termination through the cross-built engine under Wine: a Windows program
// that listens is found in a fresh capture by its Wine process id and ended through
// OpenProcess, DuplicateHandle and TerminateProcess.
//
// The program listens on UDP: Wine keeps a listening TCP socket in the wineserver
// alone, so its table names no process for it, while a UDP socket that has been read
// is held by the program itself.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_posix.h"
#include "support/http_client_posix.h"

namespace ostrel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kServiceExe = OSTREL_SERVICE_EXE;
const std::filesystem::path kChildExe = kServiceExe.parent_path() / "ostrel-test-child.exe";

// One request with a wait long enough for a capture under Wine (tens of seconds with
// the host's thousands of sockets); nullopt when no answer came.
std::optional<HttpReply> request(int port, const std::string& method, const std::string& target,
                                 const std::vector<std::string>& headers = {}, const std::string& body = "") {
  try {
    HttpConnection c(port);
    c.send(requestText(method, target, port, headers, body));
    return c.readReply(180s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json::object parse(const std::optional<HttpReply>& reply) {
  boost::system::error_code ec;
  if (!reply) return {};
  auto value = json::parse(reply->body, ec);
  if (ec || !value.is_object()) return {};
  return value.as_object();
}

class KillUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kServiceExe)) << kServiceExe << " is missing";
    ASSERT_TRUE(std::filesystem::exists(kChildExe)) << kChildExe << " is missing";
    port_ = freeLoopbackPort();
    // An interval of an hour: the captures are the ones the requests make.
    engine_ = std::make_unique<RunningProgram>(std::vector<std::string>{
        OSTREL_WINE_RUN, kServiceExe.string(), "serve", "-addr", "127.0.0.1:" + std::to_string(port_), "-interval",
        "1h"});
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
      auto page = request(port_, "GET", "/");
      if (page && page->status == 200) {
        std::string cookie = page->header("Set-Cookie");
        token_ = cookie.substr(cookie.find('=') + 1, 32);
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "the engine did not answer:\n" << engine_->stderrText();
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(engine_->signalAndWait(SIGINT, 30s), 0) << "Ctrl+C ends the engine";
    }
  }

  // A kill request. A capture fails when a table grows between its size query and its
  // fill call, which the host's busy tables (tests running alongside) make frequent
  // under Wine; such a request is sent again, as a user would, for up to three minutes.
  std::optional<HttpReply> kill(const std::string& body) {
    std::optional<HttpReply> reply;
    const auto deadline = Clock::now() + 180s;
    do {
      reply = request(port_, "POST", "/api/actions/kill-process", {"X-Ostrel-Token: " + token_}, body);
    } while (reply && reply->status == 500 && reply->body.find(" failed: 122") != std::string::npos &&
             Clock::now() < deadline);
    return reply;
  }

  int port_ = 0;
  std::string token_;
  std::unique_ptr<RunningProgram> engine_;
};

TEST_F(KillUnderWine, ListeningWindowsProgramIsFoundByItsPidAndTerminated) {
  RunningProgram child({OSTREL_WINE_RUN, kChildExe.string(), "udp"});
  auto line = child.readLine(120s);
  ASSERT_TRUE(line) << "the child did not start: " << child.stderrText();
  std::istringstream fields(*line);
  int64_t pid = 0, childPort = 0;
  ASSERT_TRUE(fields >> pid >> childPort) << *line;
  const std::string pidText = std::to_string(pid);

  // A fingerprint the process does not have: refused, and the fresh capture becomes the
  // engine's latest, in which the child's listener is listed.
  auto stale = kill(R"({"pid":)" + pidText + R"(,"fingerprint":"udp|127.0.0.1|1||0|)" + pidText + R"(","confirm":true})");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->status, 409) << stale->body;

  std::string fingerprint, name;
  auto view = parse(request(port_, "GET", "/api/snapshot"));
  ASSERT_TRUE(view.contains("endpoints"));
  for (const auto& e : view.at("endpoints").as_array()) {
    if (e.at("Pid").as_int64() == pid && e.at("Port").as_int64() == childPort) {
      fingerprint = e.at("Fingerprint").as_string().c_str();
      name = e.at("ProcessName").as_string().c_str();
    }
  }
  if (fingerprint.empty()) {
    for (const auto& e : view.at("endpoints").as_array()) {
      if (e.at("Port").as_int64() == childPort) ADD_FAILURE() << "listed as " << json::serialize(e);
    }
  }
  ASSERT_FALSE(fingerprint.empty()) << "Wine PID " << pid << " port " << childPort << " not in the snapshot";
  EXPECT_EQ(fingerprint, "udp|127.0.0.1|" + std::to_string(childPort) + "||0|" + pidText);
  EXPECT_EQ(name, "ostrel-test-child");

  auto ready = kill(R"({"pid":)" + pidText + R"(,"fingerprint":")" + fingerprint + R"(","dryRun":true})");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(parse(ready).at("status").as_string(), "ready");
  EXPECT_EQ(child.signalAndWait(0, 500ms), -1) << "a dry run ends nothing";

  auto done = kill(R"({"pid":)" + pidText + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(done->body, R"({"action":"kill-process","pid":)" + pidText + R"(,"processName":")" + name +
                            R"(","status":"terminated"})" + "\n");
  // The exit code is the Windows side's (tests/unit checks it); what reaches Linux of
  // a process Wine ended from outside is not that code.
  EXPECT_NE(child.signalAndWait(0, 30s), -1) << "the child still runs";

  auto timeline = parse(request(port_, "GET", "/api/timeline"));
  bool noted = false;
  for (const auto& record : timeline.at("events").as_array()) {
    noted = noted || (record.at("type") == "action" &&
                      record.at("message").as_string() == "Terminated " + name + " (PID " + pidText + ").");
  }
  EXPECT_TRUE(noted) << json::serialize(timeline);

  auto gone = kill(R"({"pid":)" + pidText + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 409) << gone->body;
}

}  // namespace
}  // namespace ostrel::testing
