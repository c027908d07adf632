// Process termination through the cross-built engine under Wine: a Windows program
// that listens is found in a fresh capture by its Wine process id and ended through
// OpenProcess, DuplicateHandle and TerminateProcess.
//
// The kill requests come from a Windows program too (the test child's http mode): the
// engine lets only accounts it can identify change the machine, and under Wine the
// tables name a Windows process but no Linux one.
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

// The same request sent by a Windows program under Wine; the answer as the test child
// printed it, and that program's Windows process id.
struct WindowsReply {
  HttpReply reply;
  int64_t clientPid = 0;
};
std::optional<WindowsReply> requestFromWindows(int port, const std::string& method, const std::string& target,
                                               const std::vector<std::string>& headers, const std::string& body) {
  std::string text = requestText(method, target, port, headers, body);
  std::string escaped;
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  auto run = runProgram({OSTREL_WINE_RUN, kChildExe.string(), "http", std::to_string(port), escaped}, 240s);
  if (run.status != 0) return std::nullopt;
  WindowsReply out;
  size_t line = run.out.find('\n');
  if (line == std::string::npos || !run.out.starts_with("pid ")) return std::nullopt;
  out.clientPid = std::stoll(run.out.substr(4, line - 4));
  std::string answer = run.out.substr(line + 1);
  size_t headEnd = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return std::nullopt;
  out.reply.status = std::stoi(answer.substr(9, 3));
  std::istringstream head(answer.substr(0, headEnd));
  std::string field;
  std::getline(head, field);  // the status line
  while (std::getline(head, field)) {
    if (!field.empty() && field.back() == '\r') field.pop_back();
    size_t colon = field.find(": ");
    if (colon != std::string::npos) out.reply.headers.emplace_back(field.substr(0, colon), field.substr(colon + 2));
  }
  out.reply.body = answer.substr(headEnd + 4);
  return out;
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
    engine_ = std::make_unique<RunningProgram>(std::vector<std::string>{OSTREL_WINE_RUN, kServiceExe.string(), "serve",
                                                                        "-addr", "127.0.0.1:" + std::to_string(port_),
                                                                        "-interval", "1h"});
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
      if (auto health = request(port_, "GET", "/api/health"); health && health->status == 200) break;
      std::this_thread::sleep_for(200ms);
    }
    // The page hands its token only to an account that may act: a Windows program's.
    auto page = requestFromWindows(port_, "GET", "/", {}, "");
    if (page && page->reply.status == 200) {
      std::string cookie = page->reply.header("Set-Cookie");
      ASSERT_TRUE(cookie.starts_with("ostrel_action=")) << "no token for a Windows program";
      token_ = cookie.substr(cookie.find('=') + 1, 32);
      return;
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
    std::optional<WindowsReply> sent;
    const auto deadline = Clock::now() + 180s;
    do {
      sent = requestFromWindows(port_, "POST", "/api/actions/kill-process", {"X-Ostrel-Token: " + token_}, body);
    } while (sent && sent->reply.status == 500 && sent->reply.body.find(" failed: 122") != std::string::npos &&
             Clock::now() < deadline);
    if (!sent) return std::nullopt;
    lastClientPid_ = sent->clientPid;
    return sent->reply;
  }

  int port_ = 0;
  int64_t lastClientPid_ = 0;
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
  auto stale =
      kill(R"({"pid":)" + pidText + R"(,"fingerprint":"udp|127.0.0.1|1||0|)" + pidText + R"(","confirm":true})");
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
    if (record.at("type") != "action" ||
        record.at("message").as_string() != "Terminated " + name + " (PID " + pidText + ").") {
      continue;
    }
    noted = true;
    // Who asked: the Windows client, by its process and account.
    EXPECT_EQ(record.at("data").at("pid").as_int64(), lastClientPid_) << json::serialize(record);
    EXPECT_EQ(record.at("data").at("processName"), "ostrel-test-child") << json::serialize(record);
    EXPECT_FALSE(record.at("data").at("account").as_string().empty()) << json::serialize(record);
  }
  EXPECT_TRUE(noted) << json::serialize(timeline);

  auto gone = kill(R"({"pid":)" + pidText + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 409) << gone->body;
}

}  // namespace
}  // namespace ostrel::testing
