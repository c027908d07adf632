// The service's body between its two queues, as the dispatcher drives it: the states
// it reports, its answers to change requests, and how it stops its engine.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "winservice/scm.h"
#include "winservice_host/runtime.h"

namespace ostrel::winservice {

void PrintTo(const ServiceStatus& s, std::ostream* os) {
  *os << "{state " << s.state << ", accepts " << s.accepts << ", exit " << s.win32ExitCode << "/" << s.serviceExitCode
      << ", checkpoint " << s.checkPoint << ", hint " << s.waitHint << "}";
}
void PrintTo(const ExitCode& e, std::ostream* os) { *os << "{" << e.serviceSpecific << ", " << e.code << "}"; }

namespace {

using namespace std::chrono_literals;

const ServiceStatus kStartPending{.state = kStateStartPending};
const ServiceStatus kRunning{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopPending{.state = kStateStopPending};
const ServiceStatus kStopped{.state = kStateStopped};
const ServiceStatus kFailed{.state = kStateStopped, .win32ExitCode = kErrorServiceSpecific, .serviceExitCode = 1};

// What the engine task went through. Shared with the task, which may outlive the test
// when it overran its limit.
struct EngineProbe {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
};

// Serves until cancelled, like the real engine.
EngineFn servesUntilStopped(std::shared_ptr<EngineProbe> probe) {
  return [probe](const base::Context& ctx, const server::Config&) -> base::Status {
    probe->started = true;
    while (ctx.sleepFor(1h)) {
    }
    probe->cancelled = true;
    return {};
  };
}

// Takes `span` to finish whatever happens.
EngineFn ignoresTheStop(std::shared_ptr<EngineProbe> probe, std::chrono::milliseconds span) {
  return [probe, span](const base::Context&, const server::Config&) -> base::Status {
    probe->started = true;
    std::this_thread::sleep_for(span);
    return {};
  };
}

// Ends by itself after `span`, as an engine does whose listener cannot open.
EngineFn failsAfter(std::chrono::milliseconds span) {
  return [span](const base::Context& ctx, const server::Config&) -> base::Status {
    ctx.sleepFor(span);
    return base::fail("listen tcp 127.0.0.1:8877: bind: address already in use");
  };
}

class ExecuteTest : public ::testing::Test {
 protected:
  void start(Handler h) {
    h_ = std::move(h);
    result_ = std::async(std::launch::async, [this] { return h_.execute({"Ostrel"}, requests_, changes_); });
  }

  ServiceStatus next(std::chrono::milliseconds limit = 5s) {
    auto status = changes_.popFor(limit);
    EXPECT_TRUE(status.has_value()) << "no status report within " << limit.count() << " ms";
    return status.value_or(ServiceStatus{.state = 0xDEAD});
  }

  void expectNoMoreReports() { EXPECT_FALSE(changes_.popFor(100ms).has_value()) << "an unexpected report"; }

  // The body's return, which must come within the limit.
  std::optional<ExitCode> finished(std::chrono::milliseconds limit = 5s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  void TearDown() override {
    // Never leave the body waiting on a queue that is about to go away.
    requests_.close();
    if (result_.valid()) result_.wait();
  }

  Handler h_;
  Channel<ChangeRequest> requests_;
  Channel<ServiceStatus> changes_;
  std::future<ExitCode> result_;
};

TEST_F(ExecuteTest, ReportsStartPendingThenRunningAndAnswersRequestsUntilStopped) {
  for (uint32_t stopControl : {kControlStop, kControlShutdown}) {
    SCOPED_TRACE(stopControl);
    auto probe = std::make_shared<EngineProbe>();
    start({.engine = servesUntilStopped(probe)});
    EXPECT_EQ(next(), kStartPending);
    EXPECT_EQ(next(), kRunning);

    // Interrogate: the status that came with the request goes back unchanged.
    const ServiceStatus last{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown, .checkPoint = 7};
    requests_.push({.control = kControlInterrogate, .current = last});
    EXPECT_EQ(next(), last);
    // Pause, and a control nobody handles: running again, never paused.
    requests_.push({.control = kControlPause, .current = kRunning});
    EXPECT_EQ(next(), kRunning);
    requests_.push({.control = 0x80, .current = kRunning});
    EXPECT_EQ(next(), kRunning);
    for (int i = 0; i < 100 && !probe->started; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(probe->started);
    EXPECT_FALSE(probe->cancelled);

    requests_.push({.control = stopControl, .current = kRunning});
    EXPECT_EQ(next(), kStopPending);
    EXPECT_EQ(next(), kStopped);
    auto exit = finished();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, (ExitCode{false, 0}));
    EXPECT_TRUE(probe->cancelled) << "the engine's context is cancelled by the stop";
    expectNoMoreReports();
  }
}

TEST_F(ExecuteTest, ReportsStoppedWhenTheEngineOverrunsTheStopLimit) {
  auto probe = std::make_shared<EngineProbe>();
  start({.engine = ignoresTheStop(probe, 3s), .stopLimit = 300ms});
  EXPECT_EQ(next(), kStartPending);
  EXPECT_EQ(next(), kRunning);
  requests_.push({.control = kControlStop, .current = kRunning});
  EXPECT_EQ(next(), kStopPending);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(next(), kStopped);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s) << "the stop waited for the engine beyond its limit";
  auto exit = finished(1s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (ExitCode{false, 0}));
}

TEST_F(ExecuteTest, AnEngineThatEndsByItselfStopsTheServiceWithExitCodeOne) {
  struct Case {
    const char* what;
    std::chrono::milliseconds after;
    bool interrogateFirst;
  };
  for (const auto& c : {Case{"at once", 0ms, false}, Case{"while running", 300ms, true}}) {
    SCOPED_TRACE(c.what);
    start({.engine = failsAfter(c.after)});
    EXPECT_EQ(next(), kStartPending);
    EXPECT_EQ(next(), kRunning);
    if (c.interrogateFirst) {
      requests_.push({.control = kControlInterrogate, .current = kRunning});
      EXPECT_EQ(next(), kRunning);
    }
    EXPECT_EQ(next(), kFailed);
    auto exit = finished();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, (ExitCode{true, 1}));
    expectNoMoreReports();
  }
}

TEST_F(ExecuteTest, ARealEngineWithAnAddressOffLoopbackStopsTheServiceWithExitCodeOne) {
  server::Config config;
  config.addr = "0.0.0.0:8877";
  config.interval = 500ms;
  config.uiPath = "ostrel-app.html";
  config.baselinePath = "ostrel-baseline.json";
  start({.config = config});
  EXPECT_EQ(next(), kStartPending);
  EXPECT_EQ(next(), kRunning);
  EXPECT_EQ(next(), kFailed);
  auto exit = finished();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (ExitCode{true, 1}));
}

TEST_F(ExecuteTest, AClosedRequestQueueEndsTheBodyWithoutAnotherReport) {
  auto probe = std::make_shared<EngineProbe>();
  start({.engine = servesUntilStopped(probe)});
  EXPECT_EQ(next(), kStartPending);
  EXPECT_EQ(next(), kRunning);
  requests_.close();
  auto exit = finished();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, (ExitCode{false, 0}));
  expectNoMoreReports();
  // The context was cancelled; the engine sees it as soon as it looks.
  for (int i = 0; i < 100 && !probe->cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probe->cancelled);
}

}  // namespace
}  // namespace ostrel::winservice
