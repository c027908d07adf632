/*
 * Brings up the engine through the proxy's supervision and opens the engine's dashboard through
 * the handed-in opener, or restarts it through the proxy's control route and turns the outcome
 * into a plain failure message. Also checks the engine address setting and phrases the engine's
 * state as one line. Each call reads the proxy's status snapshot or control answer, not the engine
 * directly.
 */
#include "desktop/launcher.h"

#include <string_view>

#include "base/host_port.h"
#include "base/ip_address.h"
#include "base/json_decode.h"
#include "routes/routes.h"

namespace ostrel::desktop {

namespace {

// A control route's answer, kept whole.
class CollectingWriter final : public ResponseWriter {
 public:
  // Headers are dropped; only the status and the body matter to restartEngine.
  void setHeader(std::string_view, std::string) override {}
  // Only the first status counts, so a later writeHeader cannot replace it.
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  // A body written without a status is taken as 200, as a server would send it.
  bool write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body += bytes;
    return true;
  }
  bool canFlush() const override { return false; }
  bool flush() override { return true; }

  int status = 0;
  std::string body;
};

// The "error" member of a route's JSON answer; the whole body when it has none.
std::string errorOf(const std::string& body) {
  if (auto value = base::parseJson(body); value && value->kind == base::JsonValue::Kind::object)
    for (const auto& member : value->members)
      if (member.key == "error" && member.value.kind == base::JsonValue::Kind::string) return member.value.text;
  return body;
}

}  // namespace

base::Result<std::string> engineBaseUrlFrom(const char* setting) {
  if (setting == nullptr || *setting == '\0') return std::string(kEngineBaseUrl);
  std::string_view text = setting;
  auto bad = [&] {
    return base::fail("OSTREL_DESKTOP_ENGINE must be a loopback address and port such as 127.0.0.1:8877, not \"" +
                      std::string(text) + "\"");
  };
  auto split = base::splitHostPort(text);
  if (!split || !base::isLoopbackAddress(split->host)) return bad();
  auto port = base::parsePort(split->port);
  if (!port || *port == 0) return bad();
  return "http://" + std::string(text);
}

DashboardLauncher::DashboardLauncher(std::unique_ptr<ServiceProxy> proxy, Opener open)
    : proxy_(std::move(proxy)), open_(std::move(open)) {}

base::Status DashboardLauncher::start(const base::Context& ctx) {
  // The snapshot, not this result, decides success, so an engine that answers counts even when
  // supervision reported an error.
  auto supervised = proxy_->ensureService(ctx);
  DesktopServiceStatus status = proxy_->serviceStatusSnapshot();
  // A failed cookie fetch matters to the window's page only; the browser's page
  // fetches its own, so an engine that answers is enough here.
  if (status.state != "running") {
    // The snapshot's own error comes first; supervision's error is used only when the snapshot has
    // none.
    std::string why = !status.error.empty() ? status.error
                      : supervised          ? std::string("the engine is not running")
                                            : supervised.error().message();
    return base::fail(why);
  }
  return openDashboard();
}

base::Status DashboardLauncher::restartEngine(const base::Context& ctx) {
  PageRequest request;
  request.method = "POST";
  request.path = routes::route(routes::Id::restart).desktopPath;
  request.context = ctx;
  CollectingWriter answer;
  // The page's restart handler, fed a request built here, so the outcome is whatever that handler
  // wrote into answer.
  proxy_->controlService(answer, request, "restart");
  // A handler that wrote nothing leaves status at 0, which fails too.
  if (answer.status != 200) return base::fail(errorOf(answer.body));
  return {};
}

std::string DashboardLauncher::stateText() {
  DesktopServiceStatus status = proxy_->serviceStatusSnapshot();
  if (status.state != "running")
    return status.error.empty() ? "The engine is not running." : "The engine is not running: " + status.error;
  std::string where = "The engine runs on " + proxy_->engineAddress();
  // The mode picks the wording; an unrecognised mode falls through to the "already running"
  // sentence.
  if (status.mode == "windows-service") return where + " as the installed Ostrel service (" + status.account + ").";
  if (status.mode == "user-session") return where + ", started by Ostrel under your account, without elevation.";
  return where + "; it was already running, and its account is unknown.";
}

}  // namespace ostrel::desktop
