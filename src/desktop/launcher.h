#pragma once
// The desktop program where it has no web view of its own: supervision brings up an
// engine (the same decision as behind the window's page), and the dashboard that the
// engine serves itself opens in the user's browser. What this needs of the platform is
// the browser, handed in as a function.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "desktop/proxy.h"

namespace ostrel::desktop {

// Where the program finds its engine: kEngineBaseUrl unless setting (the environment
// value OSTREL_DESKTOP_ENGINE, for tests that must not take the fixed port) names a
// loopback address and port such as 127.0.0.1:18877. Anything else is an error.
base::Result<std::string> engineBaseUrlFrom(const char* setting);

class DashboardLauncher {
 public:
  using Opener = std::function<base::Status(const std::string& url)>;
  DashboardLauncher(std::unique_ptr<ServiceProxy> proxy, Opener open);

  // The engine's own page.
  std::string dashboardUrl() const { return proxy_->baseUrl + "/"; }
  ServiceProxy& proxy() { return *proxy_; }

  // Supervision, then the dashboard in the browser. A failure says why in the words
  // that the page's engine status would use.
  base::Status start(const base::Context& ctx);
  base::Status openDashboard() { return open_(dashboardUrl()); }
  // The page's restart: stops the installed service or ends the sibling engine, then
  // supervises again.
  base::Status restartEngine(const base::Context& ctx);
  // One line about the engine for a small window. Waits while a supervision runs.
  std::string stateText();

 private:
  std::unique_ptr<ServiceProxy> proxy_;
  Opener open_;
};

}  // namespace ostrel::desktop
