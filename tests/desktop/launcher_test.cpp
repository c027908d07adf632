// The desktop program without a web view: the engine address it may be pointed at,
// supervision followed by the dashboard in the browser (a recorded opener here), the
// failure told in supervision's words, and the one-instance lock.

#include "desktop/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/single_instance.h"
#include "standin_server.h"
#include "support/http_client_posix.h"

using namespace std::chrono_literals;
using ostrel::desktop::DashboardLauncher;
using ostrel::desktop::engineBaseUrlFrom;
using ostrel::desktop::newServiceProxy;
using ostrel::testing::SeenRequest;
using ostrel::testing::StandInServer;

namespace {

TEST(EngineBaseURL, TakesOnlyALoopbackAddressAndPort) {
  struct Case {
    const char* setting;
    const char* url;  // nullptr: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, "http://127.0.0.1:8877"},
           {"", "http://127.0.0.1:8877"},
           {"127.0.0.1:18877", "http://127.0.0.1:18877"},
           {"127.0.0.9:1", "http://127.0.0.9:1"},
           {"[::1]:65535", "http://[::1]:65535"},
           {"0.0.0.0:8877", nullptr},
           {"192.168.1.2:8877", nullptr},
           {"localhost:8877", nullptr},
           {"127.0.0.1", nullptr},
           {"127.0.0.1:", nullptr},
           {"127.0.0.1:0", nullptr},
           {"127.0.0.1:65536", nullptr},
           {"127.0.0.1:88a7", nullptr},
           {"127.0.0.1:8877/x", nullptr},
       }) {
    auto url = engineBaseUrlFrom(c.setting);
    if (c.url == nullptr) {
      ASSERT_FALSE(url) << c.setting;
      EXPECT_EQ(url.error().message(),
                "OSTREL_DESKTOP_ENGINE must be a loopback address and port such as 127.0.0.1:8877, not \"" +
                    std::string(c.setting) + "\"");
    } else {
      ASSERT_TRUE(url) << (c.setting ? c.setting : "(unset)") << ": " << url.error().message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// Builds a launcher whose proxy always finds the service not installed and whose sibling start
// always fails, counting each try. Its opener only records URLs. The 400 ms health window keeps
// the failing cases short. The lambdas capture this, so a Launch must stay where it was built.
struct Launch {
  explicit Launch(const std::string& baseUrl) {
    auto proxy = newServiceProxy(baseUrl);
    proxy->healthWindow = 400ms;
    proxy->inspectService = [] { return ostrel::base::fail(ostrel::winservice::errServiceNotInstalled()); };
    proxy->startSibling = [this]() -> ostrel::base::Result<std::shared_ptr<ostrel::desktop::ChildProcess>> {
      ++siblingStarts;
      return ostrel::base::fail("stat /opt/ostrel/ostrel-service: no such file or directory");
    };
    launcher = std::make_unique<DashboardLauncher>(std::move(proxy), [this](const std::string& url) {
      opened.push_back(url);
      return ostrel::base::Status{};
    });
  }
  std::unique_ptr<DashboardLauncher> launcher;
  std::vector<std::string> opened;
  int siblingStarts = 0;
};

TEST(DashboardLauncher, AdoptsAnAnsweringEngineAndOpensItsOwnPage) {
  StandInServer engine([](const SeenRequest& r, StandInServer::Connection& c) {
    // The engine's root page sets the action cookie and every other path answers as healthy, so
    // the launcher treats the engine as already running.
    if (r.target == "/") return c.reply(200, "<html></html>", "text/html", {"Set-Cookie: ostrel_action=t0k; Path=/"});
    c.reply(200, "{\"status\":\"ok\"}\n");
  });
  Launch launch(engine.baseUrl());
  // Health succeeds, so no sibling is started; the opened URL is the engine's root, and with no
  // inspectable service the account reads as unknown.
  ASSERT_TRUE(launch.launcher->start(ostrel::base::Context::background()));
  EXPECT_EQ(launch.opened, std::vector<std::string>{engine.baseUrl() + "/"});
  EXPECT_EQ(launch.siblingStarts, 0);
  EXPECT_EQ(launch.launcher->stateText(),
            "The engine runs on " + engine.address() + "; it was already running, and its account is unknown.");
}

TEST(DashboardLauncher, WithoutAnEngineSaysWhyInSupervisionsWordsAndOpensNothing) {
  // A free port with nothing listening makes the health check fail, so the launcher falls back to
  // starting the sibling and returns that error unchanged.
  const int port = ostrel::testing::freeLoopbackPort();
  Launch launch("http://127.0.0.1:" + std::to_string(port));
  auto started = launch.launcher->start(ostrel::base::Context::background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "stat /opt/ostrel/ostrel-service: no such file or directory");
  EXPECT_TRUE(launch.opened.empty());
  EXPECT_EQ(launch.launcher->stateText(), "The engine is not running.");

  // The restart command answers the page's way (503 and the error); the launcher
  // passes the message on.
  auto restarted = launch.launcher->restartEngine(ostrel::base::Context::background());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "stat /opt/ostrel/ostrel-service: no such file or directory");
  // One start during start() and one during restartEngine.
  EXPECT_EQ(launch.siblingStarts, 2);
}

// claimSingleInstance succeeds either way; it returns a holder when it got the lock and null when
// another holder has the name. Resetting the first holder releases the lock, so the third claim
// gets it. The pid in the name keeps parallel test runs apart.
TEST(SingleInstance, ASecondClaimFindsTheLockHeldUntilTheFirstLetsGo) {
  const std::string name = "ostrel-launcher-test-" + std::to_string(::getpid());
  auto first = ostrel::desktop::claimSingleInstance(name);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  auto second = ostrel::desktop::claimSingleInstance(name);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  first->reset();
  auto third = ostrel::desktop::claimSingleInstance(name);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(*third, nullptr);
}

}  // namespace
