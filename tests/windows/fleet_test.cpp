// The cross-built engine's fleet outputs under Wine: /metrics and ostrel.prom pass
// promtool, and the event log gets a line for a listener this Linux process opens.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_health.h"
#include "integration/fleet_checks.h"
#include "support/child_posix.h"
#include "support/http_client_posix.h"
#include "support/sockets_posix.h"
#include "unit/temp_dir.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wine maps the Linux root to drive Z:, so "/tmp/x" becomes "Z:\tmp\x".
std::string windowsPath(std::string linuxPath) {
  std::replace(linuxPath.begin(), linuxPath.end(), '/', '\\');
  return "Z:" + linuxPath;
}

bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still checks once.
  return done();
}

TEST(WineFleet, MetricsTextfileAndEventLogFromTheWindowsEngine) {
  // kPromtool's path must be executable by this process; otherwise the whole test is skipped
  // rather than failed.
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
  TempDir dir;
  const std::string textfiles = dir.path("textfiles");
  fs::create_directory(textfiles);
  const std::string log = dir.path("events.ndjson");
  const int port = freeLoopbackPort();
  // The store is turned off, and the textfile folder and event log are given as Windows paths
  // because the engine runs as a Windows program.
  RunningProgram engine({OSTREL_WINE_RUN, OSTREL_SERVICE_EXE, "serve", "-addr", "127.0.0.1:" + std::to_string(port),
                         "-interval", "500ms", "-history", "off", "-textfile-dir", windowsPath(textfiles),
                         "-events-log", windowsPath(log)});
  ASSERT_TRUE(awaitHealth(port, 120s)) << engine.stderrText();

  HttpConnection connection(port);
  connection.send(requestText("GET", "/metrics", port));
  auto reply = connection.readReply(60s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(reply->body.find("ostrel_build_info{collector=\"windows_iphelper\",platform=\"windows\""),
            std::string::npos)
      << reply->body.substr(0, 2000);
  // The scraped body is written to a file so that promtool checks exactly the bytes the engine
  // served.
  std::ofstream(dir.path("scraped.prom")) << reply->body;
  EXPECT_EQ(promtoolProblems(dir.path("scraped.prom")), "");

  const std::string prom = textfiles + "/ostrel.prom";
  // The textfile need not exist yet when health first answers, so the test waits up to 30 s for
  // it.
  ASSERT_TRUE(waitFor([&] { return fs::exists(prom); }, 30s)) << engine.stderrText();
  EXPECT_EQ(promtoolProblems(prom), "");

  // The listener is opened after the engine is already serving, so the line it waits for must come
  // from a change the engine saw while it ran.
  TestSocket listener = TestSocket::tcpListener("0.0.0.0");
  const std::string wanted = "\"server\":{\"ip\":\"0.0.0.0\",\"port\":" + std::to_string(listener.port()) + "}";
  EXPECT_TRUE(waitFor([&] { return readText(log).find(wanted) != std::string::npos; }, 60s)) << readText(log);
  std::istringstream lines(readText(log));
  // Every line of the log must parse as JSON on its own, not only the line that was waited for.
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
  }
  // Ctrl+C is expected to bring the engine to a clean stop with exit status 0.
  EXPECT_EQ(engine.signalAndWait(SIGINT, 20s), 0);
}

}  // namespace
}  // namespace ostrel::testing
