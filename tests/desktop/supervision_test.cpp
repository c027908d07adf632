// Supervision through fakes behind its seams: the service inspection, the sibling
// start and the service manager are scripted; the engines are stand-in servers on the
// proxy's port, so health, cookie and relays run over real sockets.

#include <gtest/gtest.h>

#include <optional>

#include "desktop/proxy.h"
#include "recording_writer.h"
#include "standin_server.h"
#include "support/http_client_posix.h"

using namespace std::chrono_literals;
using ostrel::base::Error;
using ostrel::base::Result;
using ostrel::desktop::ChildProcess;
using ostrel::desktop::newServiceProxy;
using ostrel::desktop::ServiceProxy;
using ostrel::testing::pageRequest;
using ostrel::testing::RecordingWriter;
using ostrel::testing::SeenRequest;
using ostrel::testing::StandInServer;
using ostrel::winservice::ServiceInfo;

namespace {

// "/" sets the ostrel_action cookie that the proxy fetches after confirming an engine. Every other
// target, health included, gets 200 with a small JSON status.
StandInServer::Script healthyEngine() {
  return [](const SeenRequest& r, StandInServer::Connection& c) {
    if (r.target == "/") return c.reply(200, "<html></html>", "text/html", {"Set-Cookie: ostrel_action=t0k; Path=/"});
    c.reply(200, "{\"status\":\"ok\"}\n");
  };
}

// A child that only records being ended.
class FakeChild : public ChildProcess {
 public:
  // Machine::proxy gives ids of 100 plus the sibling start count, so each start gets a distinct
  // id.
  explicit FakeChild(int64_t id) : id_(id) {}
  int64_t id() const override { return id_; }
  // Reports success without ending anything; tests read terminated to see that the proxy asked.
  ostrel::base::Status terminate() override {
    terminated = true;
    return {};
  }
  bool terminated = false;

 private:
  int64_t id_;
};

// The service manager of a machine where the service "Ostrel" exists.
class FakeServiceManager : public ostrel::winservice::ServiceManager {
 public:
  // connect and openService always succeed, and every method here ignores the handles they return.
  ostrel::base::Status available() override { return {}; }
  Result<ostrel::winservice::ScmHandle> connect() override { return 1; }
  Result<ostrel::winservice::ScmHandle> openService(ostrel::winservice::ScmHandle) override { return 2; }
  Result<ostrel::winservice::ScmHandle> createService(ostrel::winservice::ScmHandle,
                                                      const ostrel::winservice::ServiceLaunch&) override {
    // Create, update and delete always fail, so any unexpected install or removal path surfaces as
    // an error.
    return ostrel::base::fail("not used");
  }
  ostrel::base::Status updateService(ostrel::winservice::ScmHandle, const ostrel::winservice::ServiceLaunch&) override {
    return ostrel::base::fail("not used");
  }
  // Counts every attempt, failing ones included. On success the state becomes running before
  // onStart runs, so the callback already sees it.
  ostrel::base::Status startService(ostrel::winservice::ScmHandle) override {
    ++starts;
    if (startError) return ostrel::base::fail(*startError);
    state = ostrel::winservice::kStateRunning;
    if (onStart) onStart();
    return {};
  }
  // stopError returns before the state changes, so a failed stop leaves the state as it was.
  ostrel::base::Status sendStop(ostrel::winservice::ScmHandle) override {
    ++stops;
    if (stopError) return ostrel::base::fail(*stopError);
    state = ostrel::winservice::kStateStopped;
    if (onStop) onStop();
    return {};
  }
  // Always succeeds with whatever state the test or the last start or stop left.
  Result<uint32_t> queryState(ostrel::winservice::ScmHandle) override { return state; }
  ostrel::base::Status deleteService(ostrel::winservice::ScmHandle) override { return ostrel::base::fail("not used"); }
  void close(ostrel::winservice::ScmHandle) override {}

  uint32_t state = ostrel::winservice::kStateRunning;
  std::optional<std::string> startError;
  std::optional<std::string> stopError;
  std::function<void()> onStart;
  std::function<void()> onStop;
  int starts = 0;
  int stops = 0;
};

// How inspectService answers. running, stopped and startPending go through winservice::inspect on
// the fake manager set to the matching state; notInstalled and denied fail before reaching it.
enum class Inspection { running, stopped, startPending, notInstalled, denied };
// startsEngine brings a healthy server up on the port if none runs there. failsToStart returns an
// error. startsNothing returns a child but leaves the port without a listener, so health requests
// are refused.
enum class Sibling { startsEngine, failsToStart, startsNothing };

// What a machine is like: what answers on the port, what inspection says, what a
// start does.
struct MachineSetup {
  bool engineUp = false;
  Inspection inspection = Inspection::notInstalled;
  bool siblingAllowed = true;
  Sibling sibling = Sibling::startsEngine;
  // A set serviceStartError makes startService fail with that message. serviceStartBringsEngine
  // decides whether a successful start brings the engine up.
  std::optional<std::string> serviceStartError;
  bool serviceStartBringsEngine = true;
};

// Joins a setup with its live parts: a free port, the engine that may run on it, the fake service
// manager, and counters of inspections and sibling starts.
struct Machine : MachineSetup {
  Machine() = default;
  explicit Machine(const MachineSetup& s) : MachineSetup(s) {}

  // Each Machine takes its own free loopback port, so rows never share an engine.
  int port = ostrel::testing::freeLoopbackPort();
  std::unique_ptr<StandInServer> engine;
  FakeServiceManager scm;
  int inspections = 0;
  int siblingStarts = 0;

  // Callers check engine first, so at most one server is started on the port.
  void bringEngineUp() { engine = std::make_unique<StandInServer>(healthyEngine(), port); }

  // Builds a proxy wired to this machine. inspection, sibling, siblingAllowed and
  // serviceStartBringsEngine are read when the callbacks run, so a test may change them after
  // proxy(). scm.state and scm.startError are set only here. The callbacks capture this, so the
  // Machine must outlive the proxy; in every test the proxy is declared after it and destroyed
  // first.
  std::unique_ptr<ServiceProxy> proxy() {
    if (engineUp && !engine) bringEngineUp();
    auto p = newServiceProxy("http://127.0.0.1:" + std::to_string(port));
    p->healthWindow = 400ms;
    p->serviceManager = &scm;
    // notInstalled and denied also get kStateRunning, but their inspection never reaches the
    // manager.
    scm.state = inspection == Inspection::stopped        ? ostrel::winservice::kStateStopped
                : inspection == Inspection::startPending ? ostrel::winservice::kStateStartPending
                                                         : ostrel::winservice::kStateRunning;
    scm.startError = serviceStartError;
    scm.onStart = [this] {
      if (serviceStartBringsEngine && !engine) bringEngineUp();
    };
    // raw lets inspection use whichever serviceManager the proxy holds at call time. The lambda
    // lives inside that proxy, so the pointer is valid whenever it runs.
    p->inspectService = [this, raw = p.get()]() -> Result<ServiceInfo> {
      ++inspections;
      switch (inspection) {
        case Inspection::notInstalled:
          // The rows show that this error leads to different outcomes than a plain failure such as
          // "Access is denied.".
          return ostrel::base::fail(ostrel::winservice::errServiceNotInstalled());
        case Inspection::denied:
          return ostrel::base::fail("Access is denied.");
        default:
          return ostrel::winservice::inspect(*raw->serviceManager);
      }
    };
    p->canUseSibling = [this] { return siblingAllowed; };
    p->startSibling = [this]() -> Result<std::shared_ptr<ChildProcess>> {
      ++siblingStarts;
      if (sibling == Sibling::failsToStart)
        return ostrel::base::fail("stat /opt/ostrel/ostrel-service: No such file or directory");
      // With startsNothing, or with an engine already running, engine is left as it is.
      if (sibling == Sibling::startsEngine && !engine) bringEngineUp();
      return std::shared_ptr<ChildProcess>(std::make_shared<FakeChild>(100 + siblingStarts));
    };
    return p;
  }
};

// Asks the status route through serveHttp and expects 200 for every machine. The rows show that
// this request alone, on a fresh machine, reaches the same supervision outcome as ensureService.
std::string statusJson(ServiceProxy& p) {
  RecordingWriter w;
  p.serveHttp(w, pageRequest("GET", "/service/status"));
  EXPECT_EQ(w.status(), 200);
  return w.body();
}

// Each row runs twice on fresh machines: once calling ensureService directly to check the returned
// error and the start counts, and once through the status route to check the JSON the page
// receives.
TEST(Supervision, EveryOutcomeOfTheDecision) {
  struct Row {
    std::string name;
    MachineSetup machine;
    std::string returned;  // "" for success; a prefix otherwise
    std::string status;    // the status route's answer, "%d" standing for the port
    // Expected calls to startSibling and to the fake manager's startService.
    int siblingStarts;
    int serviceStarts;
  };
  // startError defaults to none and startBrings to true.
  auto machine = [](bool up, Inspection i, bool allowed, Sibling s, std::optional<std::string> startError = {},
                    bool startBrings = true) {
    MachineSetup m;
    m.engineUp = up;
    m.inspection = i;
    m.siblingAllowed = allowed;
    m.sibling = s;
    m.serviceStartError = std::move(startError);
    m.serviceStartBringsEngine = startBrings;
    return m;
  };
  std::vector<Row> rows;
  // With a healthy engine no start is tried, and the status depends only on whether the service
  // inspects.
  rows.push_back(
      {"healthy engine, service installed", machine(true, Inspection::running, true, Sibling::startsEngine), "",
       R"({"installed":true,"state":"running","mode":"windows-service","account":"root","privileged":true})", 0, 0});
  rows.push_back(
      {"healthy engine, service not inspectable", machine(true, Inspection::notInstalled, true, Sibling::startsEngine),
       "",
       R"({"installed":false,"state":"running","mode":"existing-engine","account":"Unknown","privileged":false,"error":"Engine is healthy, but the account of its Ostrel service (systemd unit ostrel.service) could not be inspected."})",
       0, 0});
  // A denied inspection with no sibling allowed fails without trying either start.
  rows.push_back(
      {"no engine, inspection denied, sibling not allowed",
       machine(false, Inspection::denied, false, Sibling::startsEngine),
       "Ostrel service could not be inspected: Access is denied.",
       R"({"installed":false,"state":"unavailable","mode":"","account":"","privileged":false,"error":"Ostrel service could not be inspected: Access is denied."})",
       0, 0});
  // The returned error is the sibling's own message, while the status carries a different
  // explanation.
  rows.push_back(
      {"no engine, inspection denied, sibling allowed but missing",
       machine(false, Inspection::denied, true, Sibling::failsToStart),
       "stat /opt/ostrel/ostrel-service: No such file or directory",
       R"({"installed":false,"state":"unavailable","mode":"","account":"","privileged":false,"error":"Ostrel service (systemd unit ostrel.service) inspection is unavailable; using the development engine without elevation."})",
       1, 0});
  rows.push_back(
      {"no engine, inspection denied, sibling allowed", machine(false, Inspection::denied, true, Sibling::startsEngine),
       "", R"({"installed":false,"state":"running","mode":"user-session","account":"Current user","privileged":false})",
       1, 0});
  // With notInstalled the sibling is tried even though siblingAllowed is false, and its failure
  // message becomes the status error.
  rows.push_back(
      {"no engine, not installed, engine file missing",
       machine(false, Inspection::notInstalled, false, Sibling::failsToStart),
       "stat /opt/ostrel/ostrel-service: No such file or directory",
       R"({"installed":false,"state":"unavailable","mode":"","account":"","privileged":false,"error":"stat /opt/ostrel/ostrel-service: No such file or directory"})",
       1, 0});
  rows.push_back(
      {"no engine, not installed, sibling starts",
       machine(false, Inspection::notInstalled, false, Sibling::startsEngine), "",
       R"({"installed":false,"state":"running","mode":"user-session","account":"Current user","privileged":false})", 1,
       0});
  // The child starts but nothing listens, so the refused health request, with the port filled in,
  // is the error.
  rows.push_back(
      {"sibling never becomes healthy", machine(false, Inspection::notInstalled, true, Sibling::startsNothing),
       "Get \"http://127.0.0.1:%d/api/health\": dial tcp 127.0.0.1:%d: Connection refused",
       R"({"installed":false,"state":"unavailable","mode":"user-session","account":"Current user","privileged":false,"error":"user-session engine did not become healthy: Get \"http://127.0.0.1:%d/api/health\": dial tcp 127.0.0.1:%d: Connection refused"})",
       1, 0});
  // Both stopped and startPending lead to exactly one service start and no sibling.
  rows.push_back({"no engine, service stopped", machine(false, Inspection::stopped, true, Sibling::startsEngine), "",
                  R"({"installed":true,"state":"running","mode":"windows-service","account":"root","privileged":true})",
                  0, 1});
  rows.push_back(
      {"no engine, service starting", machine(false, Inspection::startPending, true, Sibling::startsEngine), "",
       R"({"installed":true,"state":"running","mode":"windows-service","account":"root","privileged":true})", 0, 1});
  rows.push_back(
      {"service could not start",
       machine(false, Inspection::stopped, true, Sibling::startsEngine, "The service is disabled."),
       "installed Ostrel service could not start: The service is disabled.",
       R"({"installed":true,"state":"unavailable","mode":"windows-service","account":"root","privileged":true,"error":"installed Ostrel service could not start: The service is disabled."})",
       0, 1});
  // A running service is not started again. Only the prefix up to the health URL is required of
  // the returned error.
  rows.push_back(
      {"service running but not healthy", machine(false, Inspection::running, true, Sibling::startsEngine),
       "installed Ostrel service did not become healthy: Get \"http://127.0.0.1:%d/api/health\"",
       R"({"installed":true,"state":"unavailable","mode":"windows-service","account":"root","privileged":true,"error":"installed Ostrel service did not become healthy: Get \"http://127.0.0.1:%d/api/health\": dial tcp 127.0.0.1:%d: Connection refused"})",
       0, 0});

  auto fill = [](std::string text, int port) {
    for (size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d", at))
      text.replace(at, 2, std::to_string(port));
    return text;
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The returned error, and how often each way of starting an engine was tried.
      Machine m(row.machine);
      auto p = m.proxy();
      auto result = p->ensureService(ostrel::base::Context());
      if (row.returned.empty()) {
        EXPECT_TRUE(result) << result.error().message();
      } else {
        ASSERT_FALSE(result);
        // A prefix match lets a row leave out the tail of the message.
        EXPECT_TRUE(result.error().message().starts_with(fill(row.returned, m.port))) << result.error().message();
      }
      EXPECT_EQ(m.siblingStarts, row.siblingStarts);
      EXPECT_EQ(m.scm.starts, row.serviceStarts);
      // After success an engine must exist and "/" must have been fetched exactly once.
      if (result) {
        ASSERT_TRUE(m.engine);
        EXPECT_EQ(m.engine->count("/"), 1u) << "the cookie is fetched after a successful supervision";
      }
    }
    {
      // What the page sees of the same machine.
      Machine m(row.machine);
      auto p = m.proxy();
      EXPECT_EQ(statusJson(*p), fill(row.status, m.port) + "\n");
    }
  }
}

// Failures are not remembered: each ensureService tries the sibling again, two attempts here.
// After the third attempt succeeds, the confirmed engine is reused and no fourth start happens.
TEST(Supervision, AFailedSupervisionIsRetriedByTheNextRequest) {
  Machine m;
  m.sibling = Sibling::failsToStart;
  auto p = m.proxy();
  EXPECT_FALSE(p->ensureService(ostrel::base::Context()));
  EXPECT_FALSE(p->ensureService(ostrel::base::Context()));
  EXPECT_EQ(m.siblingStarts, 2);
  m.sibling = Sibling::startsEngine;
  EXPECT_TRUE(p->ensureService(ostrel::base::Context()));
  EXPECT_TRUE(p->ensureService(ostrel::base::Context()));
  EXPECT_EQ(m.siblingStarts, 3) << "a confirmed engine is not supervised again";
}

// markUnhealthy turns the snapshot's state to unavailable but keeps the mode. The next
// ensureService checks health again (the second /api/health) without fetching "/" again.
TEST(Supervision, AnUnhealthyMarkKeepsTheCookieAndEverythingElse) {
  Machine m;
  m.engineUp = true;
  auto p = m.proxy();
  ASSERT_TRUE(p->ensureService(ostrel::base::Context()));
  p->markUnhealthy();
  EXPECT_EQ(p->serviceStatusSnapshot().state, "unavailable");
  EXPECT_EQ(p->serviceStatusSnapshot().mode, "existing-engine");
  ASSERT_TRUE(p->ensureService(ostrel::base::Context()));
  EXPECT_EQ(m.engine->count("/api/health"), 2u);
  EXPECT_EQ(m.engine->count("/"), 1u) << "after an unplanned restart the cookie is not fetched again";
}

// The script answers only health. A request to "/" gets no reply and its connection closes when
// the script returns, so the cookie fetch fails and the first ensureService reports it. The engine
// still counts as confirmed: the second call succeeds with no new health check and no new cookie
// fetch.
TEST(Supervision, ACookieFetchThatFailsStillConfirmsTheEngine) {
  Machine m;
  m.engine = std::make_unique<StandInServer>(
      [](const SeenRequest& r, StandInServer::Connection& c) {
        if (r.target == "/api/health") c.reply(200, "{}\n");
        // "/" is dropped without an answer.
      },
      m.port);
  auto p = m.proxy();
  EXPECT_FALSE(p->ensureService(ostrel::base::Context()));
  EXPECT_TRUE(p->ensureService(ostrel::base::Context()));
  EXPECT_EQ(m.engine->count("/api/health"), 1u);
  EXPECT_EQ(m.engine->count("/"), 1u);
  EXPECT_EQ(p->serviceStatusSnapshot().state, "running");
}

// Returned by value through RecordingWriter's move constructor, since its mutex cannot be copied.
RecordingWriter post(ServiceProxy& p, const std::string& path) {
  RecordingWriter w;
  p.serveHttp(w, pageRequest("POST", path));
  return w;
}

// Repair answers 409 when the service is not installed, even with a healthy engine, and 403 when
// inspection is denied. For a stopped installed service it starts the service once and reports it
// running.
TEST(EngineControls, RepairNeedsAnInspectableService) {
  Machine notInstalled;
  notInstalled.engineUp = true;
  auto p = notInstalled.proxy();
  RecordingWriter w = post(*p, "/service/repair");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(),
            "{\"error\":\"Ostrel is not installed as a privileged service (systemd unit ostrel.service). Repair "
            "requires installing it as root: ostrel-service service install.\"}\n");
  // No health request shows that repair did not run supervision.
  EXPECT_EQ(notInstalled.engine->count("/api/health"), 0u) << "nothing else happens";

  Machine denied;
  denied.inspection = Inspection::denied;
  auto q = denied.proxy();
  w = post(*q, "/service/repair");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "{\"error\":\"Ostrel service could not be inspected: Access is denied.\"}\n");

  Machine installed;
  installed.inspection = Inspection::stopped;
  auto r = installed.proxy();
  w = post(*r, "/service/repair");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"operation\":\"repair\",\"service\":{\"installed\":true,\"state\":\"running\",\"mode\":\"windows-"
            "service\",\"account\":\"root\",\"privileged\":true},\"status\":\"running\"}\n");
  EXPECT_EQ(installed.scm.starts, 1);
}

// After a successful supervision, start runs supervision again and fetches "/" a second time. With
// no engine and a failing sibling it answers 503 with the sibling's error.
TEST(EngineControls, StartSupervisesAgainAndFetchesAFreshCookie) {
  Machine m;
  m.engineUp = true;
  auto p = m.proxy();
  ASSERT_TRUE(p->ensureService(ostrel::base::Context()));
  RecordingWriter w = post(*p, "/service/start");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"operation\":\"start\",\"service\":{\"installed\":false,\"state\":\"running\",\"mode\":\"existing-"
            "engine\",\"account\":\"Unknown\",\"privileged\":false,\"error\":\"Engine is healthy, but the account "
            "of its Ostrel service (systemd unit ostrel.service) could not be inspected.\"},\"status\":\"running\"}\n");
  EXPECT_EQ(m.engine->count("/"), 2u);

  Machine none;
  none.sibling = Sibling::failsToStart;
  auto q = none.proxy();
  w = post(*q, "/service/start");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"stat /opt/ostrel/ostrel-service: No such file or directory\"}\n");
}

// Restart terminates the current FakeChild and starts a second one with a new id, then reports
// user-session mode.
TEST(EngineControls, RestartEndsTheSiblingAndStartsANewOne) {
  Machine m;
  auto p = m.proxy();
  ASSERT_TRUE(p->ensureService(ostrel::base::Context()));
  auto first = std::dynamic_pointer_cast<FakeChild>(p->sibling);
  ASSERT_TRUE(first);
  // The fake sibling's "engine" goes with it, so the new one has to be started.
  m.engine.reset();
  RecordingWriter w = post(*p, "/service/restart");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(first->terminated);
  EXPECT_EQ(m.siblingStarts, 2);
  ASSERT_TRUE(p->sibling);
  EXPECT_NE(p->sibling->id(), first->id());
  EXPECT_EQ(w.body(),
            "{\"operation\":\"restart\",\"service\":{\"installed\":false,\"state\":\"running\",\"mode\":\"user-"
            "session\",\"account\":\"Current user\",\"privileged\":false},\"status\":\"running\"}\n");
}

TEST(EngineControls, RestartStopsTheInstalledService) {
  Machine m;
  m.inspection = Inspection::stopped;
  auto p = m.proxy();
  ASSERT_TRUE(p->ensureService(ostrel::base::Context()));
  // onStop drops the engine, so the restart's start has to bring it back through onStart; the
  // count of two includes the start made by ensureService.
  m.scm.onStop = [&m] { m.engine.reset(); };
  RecordingWriter w = post(*p, "/service/restart");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(m.scm.stops, 1);
  EXPECT_EQ(m.scm.starts, 2);

  // With stopError set, restart fails with 403 before anything else happens, and the snapshot
  // still says running.
  m.scm.stopError = "Access is denied.";
  w = post(*p, "/service/restart");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "{\"error\":\"Ostrel service could not stop: Access is denied.\"}\n");
  EXPECT_EQ(p->serviceStatusSnapshot().state, "running") << "a failed stop changes nothing";
}

}  // namespace
