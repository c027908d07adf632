// Supervision for real: no engine runs on the proxy's port, the service manager of
// this system has no "Ostrel", so the first page request starts the sibling engine,
// the ostrel-service built beside this test program, exactly as Ostrel would.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/proxy.h"
#include "recording_writer.h"
#include "support/http_client_posix.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::pageRequest;
using ostrel::testing::RecordingWriter;

namespace {

// Reads the process's arguments from /proc/<pid>/cmdline, where each argument ends in a NUL byte,
// and splits at those NULs. An unreadable file yields an empty vector.
std::vector<std::string> commandLine(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // For "a\0bc\0": nul=1 gives "a" and start=2, then nul=4 gives "bc" and start=5, then no NUL is
  // left, so the result is {"a","bc"}.
  for (size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// Signal 0 delivers nothing and only tests the pid. Returns true as soon as kill fails; otherwise
// it gives up after 100 tries 20 ms apart, about two seconds.
bool gone(int64_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Uses the real engine binary. The first page request makes the proxy start a sibling on a free
// port, and the test checks its arguments, standard streams and session. It then restarts the
// sibling through the proxy and checks that the old process ended and a new one answers.
TEST(SiblingEngine, TheFirstRequestStartsItAndRestartReplacesIt) {
  int port = ostrel::testing::freeLoopbackPort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto proxy = ostrel::desktop::newServiceProxy("http://" + address);

  RecordingWriter first;
  proxy->serveHttp(first, pageRequest("GET", "/service/metrics"));
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_TRUE(json::parse(first.body()).as_object().contains("history")) << first.body();
  ASSERT_TRUE(proxy->sibling);
  int64_t pid = proxy->sibling->id();

  // The expected executable sits in OSTREL_SERVICE_BIN's directory, and the exact argument list
  // pins both the address and the 500ms interval.
  std::string beside = std::filesystem::path(OSTREL_SERVICE_BIN).parent_path() / "ostrel-service";
  EXPECT_EQ(commandLine(pid), (std::vector<std::string>{beside, "serve", "-addr", address, "-interval", "500ms"}));
  // Descriptors 0 to 2 of the sibling must each resolve to /dev/null through their /proc fd links.
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  // getsid returning the pid itself means the sibling leads its own session.
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid) << "the sibling runs in a session of its own";

  RecordingWriter status;
  proxy->serveHttp(status, pageRequest("GET", "/service/status"));
  EXPECT_EQ(status.body(),
            "{\"installed\":false,\"state\":\"running\",\"mode\":\"user-session\",\"account\":\"Current "
            "user\",\"privileged\":false}\n");

  RecordingWriter restart;
  proxy->serveHttp(restart, pageRequest("POST", "/service/restart"));
  ASSERT_EQ(restart.status(), 200) << restart.body();
  EXPECT_TRUE(gone(pid)) << "the old sibling was ended";
  ASSERT_TRUE(proxy->sibling);
  int64_t second = proxy->sibling->id();
  EXPECT_NE(second, pid);
  // A direct request to the port, bypassing the proxy, confirms the new sibling is listening.
  EXPECT_EQ(ostrel::testing::httpRequest(port, "GET", "/api/health").status, 200);
  EXPECT_EQ(json::parse(restart.body()).at("service").at("mode"), "user-session");

  // A write through the new sibling passes its guard with the fresh cookie.
  RecordingWriter preview;
  proxy->serveHttp(preview, pageRequest("POST", "/service/actions/block-port", "",
                                        R"({"protocol":"tcp","port":9,"direction":"inbound","dryRun":true})"));
  EXPECT_EQ(preview.status(), 200) << preview.body();

  // Ends the second sibling so no engine outlives the test.
  ASSERT_TRUE(proxy->sibling->terminate());
  EXPECT_TRUE(gone(second));
}

// The token in the cookie the engine on port hands out with its page.
std::string engineToken(int port) {
  // Keeps only the part before the first ';', the name=value pair without attributes such as Path.
  std::string cookie = ostrel::testing::httpRequest(port, "GET", "/").header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Polls /api/health up to 150 times 40 ms apart, about six seconds. A thrown connection error
// counts as not listening yet, not as a failure.
bool healthy(int port) {
  for (int i = 0; i < 150; ++i) {
    try {
      if (ostrel::testing::httpRequest(port, "GET", "/api/health").status == 200) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(40ms);
  }
  return false;
}

// The proxy's sibling is ended behind its back and another engine is started on the same address
// with startSiblingService. The second action therefore meets an engine whose token differs from
// the one the proxy holds, and it must still succeed without the proxy starting anything.
TEST(SiblingEngine, AnEngineThatRestartedByItselfTakesTheNextActionWithoutAStart) {
  int port = ostrel::testing::freeLoopbackPort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto proxy = ostrel::desktop::newServiceProxy("http://" + address);
  const std::string preview = R"({"protocol":"tcp","port":9,"direction":"inbound","dryRun":true})";

  RecordingWriter first;
  proxy->serveHttp(first, pageRequest("POST", "/service/actions/block-port", "", preview));
  ASSERT_EQ(first.status(), 200) << first.body();
  ASSERT_TRUE(proxy->sibling);
  const int64_t pid = proxy->sibling->id();
  const std::string oldToken = engineToken(port);

  // The engine goes away and another takes its place on the same port, with a token
  // of its own; the proxy is not told.
  ASSERT_TRUE(proxy->sibling->terminate());
  ASSERT_TRUE(gone(pid));
  auto restarted = ostrel::desktop::startSiblingService(address);
  ASSERT_TRUE(restarted) << restarted.error().message();
  ASSERT_TRUE(healthy(port));
  ASSERT_NE(engineToken(port), oldToken) << "the new engine must have a new token for this to mean anything";

  RecordingWriter second;
  proxy->serveHttp(second, pageRequest("POST", "/service/actions/block-port", "", preview));
  EXPECT_EQ(second.status(), 200) << second.body();
  EXPECT_EQ(json::parse(second.body()).at("ruleName"), "Ostrel-Block-Inbound-9-TCP") << second.body();
  // The proxy still holds the ended process's id, which shows it started no new sibling.
  EXPECT_EQ(proxy->sibling->id(), pid) << "no supervision ran: nothing was started";

  // The replacement belongs to the test rather than the proxy, so the test ends it.
  int64_t replacement = (*restarted)->id();
  ASSERT_TRUE((*restarted)->terminate());
  EXPECT_TRUE(gone(replacement));
}

}  // namespace
