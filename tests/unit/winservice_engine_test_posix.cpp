// The service's body with the real engine behind it, spoken to over real HTTP.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/http_client_posix.h"
#include "support/sockets_posix.h"
#include "winservice/scm.h"
#include "winservice_host/runtime.h"

namespace ostrel::winservice {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::httpRequest;

// The page and baseline paths point at files that don't exist, yet the health check below still
// expects 200.
server::Config engineConfig(int port) {
  server::Config config;
  config.addr = "127.0.0.1:" + std::to_string(port);
  config.interval = 200ms;
  config.uiPath = "/nonexistent/ostrel-app.html";
  config.baselinePath = "/nonexistent/ostrel-baseline.json";
  return config;
}

// The status of GET /api/health, or 0 while nothing answers.
int healthStatus(int port) {
  // httpRequest throws while nothing listens on the port. The wait loop and the final check treat
  // that as 0.
  try {
    return httpRequest(port, "GET", "/api/health").status;
  } catch (const std::exception&) {
    return 0;
  }
}

// Runs Handler::execute on its own thread between the two channels. The task captures this, so the
// destructor first closes requests to end execute, then waits for it before the channels go away.
struct Body {
  Channel<ChangeRequest> requests;
  Channel<ServiceStatus> changes;
  std::future<ExitCode> result;

  explicit Body(const Handler& h) {
    result = std::async(std::launch::async, [this, h] { return h.execute({}, requests, changes); });
  }
  ~Body() {
    requests.close();
    if (result.valid()) result.wait();
  }
  // A missing report gives up after 10 s and yields the state of a default ServiceStatus, so the
  // test never blocks.
  uint32_t nextState() { return changes.popFor(10s).value_or(ServiceStatus{}).state; }
};

TEST(ExecuteWithTheEngine, ServesWhileRunningAndShutsTheEngineDownOnStop) {
  const int port = ostrel::testing::freeLoopbackPort();
  Body body(Handler{.config = engineConfig(port)});
  EXPECT_EQ(body.nextState(), kStateStartPending);
  EXPECT_EQ(body.nextState(), kStateRunning);

  int status = 0;
  // Polls for up to 100 × 50 ms = 5 s until the engine first answers.
  for (int i = 0; i < 100 && (status = healthStatus(port)) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, 200);

  body.requests.push({.control = kControlStop});
  EXPECT_EQ(body.nextState(), kStateStopPending);
  EXPECT_EQ(body.nextState(), kStateStopped);
  ASSERT_EQ(body.result.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(body.result.get(), (ExitCode{false, 0}));
  EXPECT_EQ(healthStatus(port), 0) << "the engine still answers after the service stopped";
}

// A listener already holds the loopback port, so the engine's bind fails. The service still
// reports running first, then stopped with a service-specific error and exit code 1.
TEST(ExecuteWithTheEngine, AnAddressInUseStopsTheServiceWithExitCodeOne) {
  auto taken = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  Body body(Handler{.config = engineConfig(taken.port())});
  EXPECT_EQ(body.nextState(), kStateStartPending);
  EXPECT_EQ(body.nextState(), kStateRunning);
  auto stopped = body.changes.popFor(10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, kStateStopped);
  EXPECT_EQ(stopped->win32ExitCode, kErrorServiceSpecific);
  EXPECT_EQ(stopped->serviceExitCode, 1u);
  ASSERT_EQ(body.result.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(body.result.get(), (ExitCode{true, 1}));
}

}  // namespace
}  // namespace ostrel::winservice
