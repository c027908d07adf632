#pragma once
// The request handler of the desktop window: every page request under /service/ is
// mapped to one request to the engine on loopback, with the Host, Origin and action
// cookie that the engine's guard expects, and the answer is relayed unchanged. Before
// anything that changes the host is forwarded, supervision makes sure an engine runs:
// one that already answers, the installed service, or a sibling engine started from
// beside this program.
//
// Because the proxy adds the credentials of the page, it must only ever be reachable
// from the page in our own window: it is handed to the window shell and to nothing
// else, and the desktop program opens no listening socket.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "desktop/child_start.h"
#include "desktop/http_client.h"
#include "desktop/listener_alerts.h"
#include "desktop/shell.h"
#include "winservice/scm.h"
#include "winservice/service.h"

namespace ostrel::desktop {

inline constexpr const char* kEngineBaseUrl = "http://127.0.0.1:8877";
inline constexpr size_t kPageBodyLimit = 1 << 20;     // 1 MiB from the page
inline constexpr size_t kEngineBodyLimit = 8 << 20;   // 8 MiB from the engine
inline constexpr size_t kCookieDrainLimit = 1 << 20;  // 1 MiB drained at the cookie fetch
inline constexpr size_t kHealthDrainLimit = 64 << 10;
inline constexpr size_t kEventReadBuffer = 16 << 10;
inline constexpr std::chrono::seconds kEngineTimeout{5};
inline constexpr std::chrono::seconds kHealthWindow{3};
inline constexpr std::chrono::milliseconds kHealthPause{150};

// What the page sees of supervision.
struct DesktopServiceStatus {
  bool installed = false;
  std::string state;
  std::string mode;
  std::string account;
  bool privileged = false;
  std::string error;
};
void writeServiceStatus(base::JsonWriter& w, const DesktopServiceStatus& status);

struct EngineAnswer {
  std::string body;
  int status = 0;
};

class ServiceProxy {
 public:
  explicit ServiceProxy(std::string baseUrl);
  ServiceProxy(const ServiceProxy&) = delete;
  ServiceProxy& operator=(const ServiceProxy&) = delete;

  // The desktop route table.
  void serveHttp(ResponseWriter& w, const PageRequest& r);

  // Relays.
  base::Result<EngineAnswer> getOnce(const base::Context& ctx, const std::string& path);
  base::Result<EngineAnswer> get(const base::Context& ctx, const std::string& path);
  void proxyJson(ResponseWriter& w, const base::Context& ctx, const std::string& path);
  void proxyPostJson(ResponseWriter& w, const PageRequest& r, const std::string& enginePath);
  void proxyEvents(ResponseWriter& w, const base::Context& ctx);
  base::Status bootstrapAuth(const base::Context& ctx);
  // Fetches the cookie again whether or not it was fetched before: for an engine that
  // refused the one in the jar.
  base::Status refreshAuth(const base::Context& ctx);

  // Supervision.
  base::Status ensureService(const base::Context& ctx);
  void markUnhealthy();
  void proxyServiceStatus(ResponseWriter& w, const base::Context& ctx);
  DesktopServiceStatus serviceStatusSnapshot();
  void controlService(ResponseWriter& w, const PageRequest& r, const std::string& operation);

  // The summary route.
  void snapshotSummary(ResponseWriter& w, const base::Context& ctx);

  // host:port of the engine, as its Host header and its -addr argument need it.
  const std::string& engineAddress() const { return engineAddress_; }

  std::string baseUrl;
  HttpClient client;
  // Lock order: startMu before authMu, never the other way. startMu is held for a whole
  // start (its health waits and first cookie fetch included), authMu for a cookie
  // fetch: both across requests to the engine.
  std::mutex startMu;  // guards started through lastError below
  bool started = false;
  std::string mode;
  std::string account;
  bool privileged = false;
  bool installed = false;
  std::shared_ptr<ChildProcess> sibling;
  std::string lastError;
  std::mutex authMu;  // guards authed
  bool authed = false;
  std::function<base::Result<winservice::ServiceInfo>()> inspectService;
  std::function<base::Result<std::shared_ptr<ChildProcess>>()> startSibling;

  // The platform pieces supervision also reaches, replaceable where a test cannot have
  // the real one: the service manager that starts and stops the service, whether a
  // sibling may stand in when the service cannot be inspected, and how long a health
  // wait lasts.
  winservice::ServiceManager* serviceManager;
  std::function<bool()> canUseSibling;
  std::chrono::milliseconds healthWindow = kHealthWindow;
  // Told of each listener on all interfaces that the relayed event stream announces;
  // none in the page harness, which runs without a desktop.
  std::shared_ptr<ListenerAlerts> listenerAlerts;

 private:
  base::Result<ClientRequest> engineRequest(std::string_view method, const std::string& path, std::string body = "");
  // GET / for the engine's cookie; the caller holds authMu.
  base::Status fetchCookie(const base::Context& ctx);
  std::string engineAddress_;
};

// Builds the proxy; nothing is sent to the engine.
std::unique_ptr<ServiceProxy> newServiceProxy(std::string baseUrl);

// Polls the engine's health every 150 ms until it answers 2xx, for at most `window`.
base::Status waitForHealth(const base::Context& ctx, const HttpClient& client, const std::string& baseUrl,
                           std::chrono::milliseconds window = kHealthWindow);

// Whether supervision may fall back to a sibling engine when the service cannot be
// inspected: not for a copy installed in the product folder under Program Files.
bool canUseDevelopmentSibling();
bool canUseDevelopmentSibling(const base::Result<std::string>& executablePath, const char* programFiles);

// Starts the engine beside this program: serve -addr <address> -interval 500ms, with
// no window and its output on the null device, never waited for.
base::Result<std::shared_ptr<ChildProcess>> startSiblingService(const std::string& address);

// The desktop's JSON answer: Content-Type, status, the value and one line feed.
void writeDesktopJson(ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& value);
// {"error": message}
void writeDesktopError(ResponseWriter& w, int status, const std::string& message);

// A value escaped for a query: unreserved bytes kept, blanks as "+", the rest %XX.
std::string queryEscape(std::string_view value);

// A query as the page sent it, each pair decoded ("+" a blank) and escaped again, so
// that nothing the page wrote can reach past the query of the engine request's target.
// A bad escape goes on as the text it is: the engine then refuses that parameter by
// name, where dropping the pair would widen the search without a word.
std::string reencodeQuery(std::string_view rawQuery);

}  // namespace ostrel::desktop
