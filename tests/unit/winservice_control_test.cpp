// The service operations against a scripted service manager: what they ask of it, in
// which order, what they make of its answers, and that every handle goes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "unit/fake_service_manager.h"
#include "winservice/service.h"

namespace ostrel::winservice {
namespace {

using ostrel::testing::FakeServiceManager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What people read of a missing service, and the account an installed one runs as.
#if defined(_WIN32)
constexpr const char* kNotInstalled = "Ostrel Windows service is not installed";
// The expected text for a missing service and the account that inspect reports, chosen per
// platform.
constexpr const char* kServiceAccount = "LocalSystem";
#else
constexpr const char* kNotInstalled = "Ostrel service (systemd unit ostrel.service) is not installed";
constexpr const char* kServiceAccount = "root";
#endif

// Counts it as misuse when any logged call name starts with "wrong".
bool misused(const FakeServiceManager& scm) {
  return std::any_of(scm.calls.begin(), scm.calls.end(), [](const std::string& c) { return c.starts_with("wrong"); });
}

// After every operation: all handles released, the service's before the manager's.
void expectReleased(const FakeServiceManager& scm) {
  EXPECT_TRUE(scm.allReleased());
  EXPECT_FALSE(misused(scm)) << ::testing::PrintToString(scm.calls);
  // std::find returns end() when a handle was never closed. The order check runs only if a service
  // handle was closed; a service handle alone passes, since anything comes before end().
  auto service = std::find(scm.closed.begin(), scm.closed.end(), "service");
  auto manager = std::find(scm.closed.begin(), scm.closed.end(), "manager");
  if (service != scm.closed.end()) {
    EXPECT_LT(service, manager) << "service handle released after the manager's";
  }
}

// States 1 to 7 have names. Any other value, including 0 and 4294967295, becomes "unknown-"
// followed by its plain decimal number.
TEST(SvcStateName, NamesEveryStateAndNumbersTheRest) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {1, "stopped"},          {2, "start-pending"},
      {3, "stop-pending"},     {4, "running"},
      {5, "continue-pending"}, {6, "pause-pending"},
      {7, "paused"},           {8, "unknown-8"},
      {0, "unknown-0"},        {4294967295u, "unknown-4294967295"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(svcStateName(state), name) << state;
}

// The update line always quotes both paths. The creation line quotes a path only when needed: when
// it has a space or a quote, or when it is empty (as ""). It also doubles a trailing backslash
// before the closing quote, which the update line leaves single. An embedded quote is written as
// \" in both.
TEST(ServiceCommandLines, UpdateQuotesBothPathsAlwaysCreationOnlyWhereNeeded) {
  struct Case {
    std::string program, config, update, creation;
  };
  const std::vector<Case> cases = {
      {R"(C:\Ostrel\ostrel-service.exe)", R"(C:\ProgramData\Ostrel\ostrel.config.json)",
       R"("C:\Ostrel\ostrel-service.exe" service run -config "C:\ProgramData\Ostrel\ostrel.config.json")",
       R"(C:\Ostrel\ostrel-service.exe service run -config C:\ProgramData\Ostrel\ostrel.config.json)"},
      {R"(C:\Program Files\Ostrel\ostrel-service.exe)", R"(D:\my cfg\o.json)",
       R"("C:\Program Files\Ostrel\ostrel-service.exe" service run -config "D:\my cfg\o.json")",
       R"("C:\Program Files\Ostrel\ostrel-service.exe" service run -config "D:\my cfg\o.json")"},
      // A folder ending in a backslash: the update leaves it alone, the creation doubles
      // it before its closing quote.
      {R"(C:\x.exe)", R"(C:\dir with space\)", R"("C:\x.exe" service run -config "C:\dir with space\")",
       R"(C:\x.exe service run -config "C:\dir with space\\")"},
      {R"(C:\x.exe)", R"(say"hi".json)", R"("C:\x.exe" service run -config "say\"hi\".json")",
       R"(C:\x.exe service run -config "say\"hi\".json")"},
      {R"(C:\x.exe)", "", R"("C:\x.exe" service run -config "")", R"(C:\x.exe service run -config "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceCommandLine(c.program, c.config), c.update) << c.config;
    EXPECT_EQ(creationCommandLine(c.program, c.config), c.creation) << c.config;
  }
}

// The fake starts with no service installed, so the first install creates it and stores the
// creation line. The second install finds it and stores the quoted update line instead.
TEST(Install, CreatesAMissingServiceThenUpdatesItWithTheOtherCommandLine) {
  FakeServiceManager scm;
  ASSERT_TRUE(install(scm, R"(C:\Ostrel\ostrel-service.exe)", R"(C:\Data\ostrel.config.json)"));
  EXPECT_THAT(scm.calls, ElementsAre("connect", "open", "create"));
  EXPECT_EQ(scm.storedCommandLine, R"(C:\Ostrel\ostrel-service.exe service run -config C:\Data\ostrel.config.json)");
  expectReleased(scm);

  scm.calls.clear();
  ASSERT_TRUE(install(scm, R"(C:\Ostrel\ostrel-service.exe)", R"(C:\Data\ostrel.config.json)"));
  EXPECT_THAT(scm.calls, ElementsAre("connect", "open", "update"));
  EXPECT_EQ(scm.storedCommandLine,
            R"("C:\Ostrel\ostrel-service.exe" service run -config "C:\Data\ostrel.config.json")");
  expectReleased(scm);
}

TEST(Install, ReportsTheFailingStepAndReleasesWhatItOpened) {
  // installed is set only for "update", so that step is reached. Each step's message comes back
  // unchanged, and whatever was opened before the failure is released.
  for (const char* step : {"connect", "create", "update"}) {
    SCOPED_TRACE(step);
    FakeServiceManager scm;
    scm.installed = std::string(step) == "update";
    scm.failures[step] = std::string("Access is denied (") + step + ").";
    auto done = install(scm, "p.exe", "c.json");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), std::string("Access is denied (") + step + ").");
    expectReleased(scm);
  }
}

TEST(StopService, AnswersAtOnceForStoppedAndRefusesOtherStates) {
  struct Case {
    uint32_t state;
    std::string error;  // empty: success
  };
  // Only stopped succeeds without a request. Every other state that is not running is refused with
  // its svcStateName in the message, for example 9 as "unknown-9".
  const std::vector<Case> cases = {
      {kStateStopped, ""},
      {kStatePaused, "service is paused, not running"},
      {kStateStartPending, "service is start-pending, not running"},
      {kStateStopPending, "service is stop-pending, not running"},
      {9, "service is unknown-9, not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FakeServiceManager scm;
    scm.installed = true;
    scm.states = {c.state};
    auto opened = open(scm);
    ASSERT_TRUE(opened);
    // Works on a handle that is already open. A single query decides the outcome, and no stop
    // request is sent.
    auto stopped = stopService(scm, opened->service.get());
    if (c.error.empty()) {
      EXPECT_TRUE(stopped);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message(), c.error);
    }
    EXPECT_EQ(std::count(scm.calls.begin(), scm.calls.end(), "stop"), 0) << "no stop request unless running";
    EXPECT_EQ(scm.queries, 1);
  }
}

TEST(StopService, SendsTheRequestAndPollsUntilStopped) {
  FakeServiceManager scm;
  scm.installed = true;
  // One state per query. The first query sees running, which leads to the request. The polls then
  // see running, stop-pending, stop-pending and stopped, with a 300 ms sleep between polls: three
  // sleeps, or 900 ms on the fake clock.
  scm.states = {kStateRunning, kStateRunning, kStateStopPending, kStateStopPending, kStateStopped};
  ASSERT_TRUE(stop(scm));
  EXPECT_THAT(scm.calls, ElementsAre("connect", "open", "query", "stop", "query", "sleep", "query", "sleep", "query",
                                     "sleep", "query"));
  EXPECT_EQ(scm.clock - FakeServiceManager::Clock::time_point{}, 900ms) << "three waits of 300 ms";
  expectReleased(scm);
}

TEST(StopService, GivesUpTwentySecondsAfterTheRequest) {
  FakeServiceManager scm;
  scm.installed = true;
  // After the request the service stays stop-pending. Polls run at 0 ms, 300 ms and so on up to 19
  // 800 ms after the request, which makes 67. The 67th sleep reaches 20 100 ms, past the limit,
  // and no further query follows.
  scm.states = {kStateRunning, kStateStopPending};
  auto stopped = stop(scm);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "service did not stop before timeout");
  const auto waited = scm.clock - FakeServiceManager::Clock::time_point{};
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 20s + 300ms);
  // One query before the request, then one per 300 ms until 20 s have passed.
  EXPECT_EQ(scm.queries, 1 + 67);
  expectReleased(scm);
}

TEST(StopService, PassesOnFailuresOfTheRequestAndOfThePolling) {
  // In both cases the message comes back as it is, whether the request fails or a later poll does.
  for (const char* step : {"stop", "query"}) {
    SCOPED_TRACE(step);
    FakeServiceManager scm;
    scm.installed = true;
    scm.states = {kStateRunning};
    scm.failures[step] = "The handle is invalid.";
    scm.queryFailsFrom = 2;  // the look before the request succeeds, the polling fails
    auto stopped = stop(scm);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "The handle is invalid.");
    expectReleased(scm);
  }
}

// The fake starts with no service installed. Every operation passes on the system's message, and
// only connect and open are ever called, so none of them gets as far as a query, start, stop or
// delete.
TEST(Operations, OnAMissingServiceReportTheSystemsMessage) {
  FakeServiceManager scm;
  const std::string message = "The specified service does not exist as an installed service.";
  auto state = status(scm);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), message);
  const std::vector<std::pair<const char*, base::Status (*)(ServiceManager&)>> ops = {
      {"start", [](ServiceManager& m) { return start(m); }},
      {"stop", [](ServiceManager& m) { return stop(m); }},
      {"uninstall", [](ServiceManager& m) { return uninstall(m); }},
  };
  for (const auto& [name, op] : ops) {
    auto done = op(scm);
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().message(), message) << name;
  }
  EXPECT_THAT(scm.calls, ::testing::Each(::testing::AnyOf("connect", "open")));
  expectReleased(scm);
}

TEST(Status, NamesTheQueriedState) {
  FakeServiceManager scm;
  scm.installed = true;
  scm.states = {kStatePaused};
  auto state = status(scm);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "paused");
  expectReleased(scm);
}

// A start sends one request and neither queries nor sleeps. A failing start, even "already
// running", is returned as an error with its text unchanged.
TEST(Start, AsksOnceAndDoesNotWait) {
  FakeServiceManager scm;
  scm.installed = true;
  ASSERT_TRUE(start(scm));
  EXPECT_THAT(scm.calls, ElementsAre("connect", "open", "start"));
  expectReleased(scm);

  scm.calls.clear();
  scm.failures["start"] = "An instance of the service is already running.";
  auto again = start(scm);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "An instance of the service is already running.");
  expectReleased(scm);
}

// The first poll after the request already sees stopped, so no sleep appears before the delete.
TEST(Uninstall, StopsARunningServiceThenDeletesIt) {
  FakeServiceManager scm;
  scm.installed = true;
  scm.states = {kStateRunning, kStateStopped};
  ASSERT_TRUE(uninstall(scm));
  EXPECT_THAT(scm.calls, ElementsAre("connect", "open", "query", "stop", "query", "delete"));
  EXPECT_FALSE(scm.installed);
  expectReleased(scm);
}

// Paused refuses the stop, and stuck-stopping runs out the 20 s limit on the fake clock. Uninstall
// still deletes in both cases. A failing delete, however, fails the uninstall with its message
// unchanged.
TEST(Uninstall, DeletesEvenWhenTheServiceWillNotStop) {
  struct Case {
    const char* what;
    std::deque<uint32_t> states;
  };
  for (const auto& c : {Case{"paused", {kStatePaused}}, Case{"stuck stopping", {kStateRunning, kStateStopPending}}}) {
    SCOPED_TRACE(c.what);
    FakeServiceManager scm;
    scm.installed = true;
    scm.states = c.states;
    ASSERT_TRUE(uninstall(scm));
    EXPECT_EQ(scm.calls.back(), "delete");
    EXPECT_FALSE(scm.installed);
    expectReleased(scm);
  }
  FakeServiceManager scm;
  scm.installed = true;
  scm.failures["delete"] = "The specified service has been marked for deletion.";
  auto done = uninstall(scm);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "The specified service has been marked for deletion.");
  expectReleased(scm);
}

// Only a missing service maps to errServiceNotInstalled, with the platform's text. A denied open
// and an unreachable manager keep their own messages and are not that error.
TEST(Inspect, TellsNotInstalledFromOtherFailures) {
  FakeServiceManager missing;
  auto info = inspect(missing);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(errServiceNotInstalled()));
  EXPECT_EQ(info.error().message(), kNotInstalled);
  expectReleased(missing);

  FakeServiceManager denied;
  denied.failures["open"] = "Access is denied.";
  info = inspect(denied);
  ASSERT_FALSE(info);
  EXPECT_FALSE(info.error().is(errServiceNotInstalled()));
  EXPECT_EQ(info.error().message(), "Access is denied.");
  expectReleased(denied);

  FakeServiceManager unreachable;
  unreachable.failures["connect"] = "The RPC server is unavailable.";
  info = inspect(unreachable);
  ASSERT_FALSE(info);
  EXPECT_FALSE(info.error().is(errServiceNotInstalled()));

  FakeServiceManager present;
  present.installed = true;
  present.states = {kStateRunning};
  info = inspect(present);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->installed);
  EXPECT_EQ(info->state, "running");
  EXPECT_EQ(info->account, kServiceAccount);
  expectReleased(present);
}

// Connecting succeeds and opening the missing service fails. The manager handle must still be
// closed, and it is the only handle closed.
TEST(Open, ReleasesTheManagerWhenTheServiceCannotBeOpened) {
  FakeServiceManager scm;
  auto opened = open(scm);
  ASSERT_FALSE(opened);
  EXPECT_THAT(scm.closed, ElementsAre("manager"));
  EXPECT_TRUE(scm.allReleased());
}

}  // namespace
}  // namespace ostrel::winservice
