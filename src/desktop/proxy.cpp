#include "desktop/proxy.h"

#include "routes/routes.h"

namespace ostrel::desktop {

namespace {

const char* const kUnreachable = "Ostrel service is not reachable";

using OwnHandler = void (*)(ServiceProxy&, ResponseWriter&, const PageRequest&);

struct DesktopHandler {
  routes::Id route;
  OwnHandler serve;
};

// The start, restart and repair of the engine: the operation is the path's last word.
void controlFromPage(ServiceProxy& p, ResponseWriter& w, const PageRequest& r) {
  p.controlService(w, r, r.path.substr(r.path.rfind('/') + 1));
}

// Which function answers each route the desktop does not forward.
constexpr DesktopHandler kOwnHandlers[] = {
    {routes::Id::status,
     [](ServiceProxy& p, ResponseWriter& w, const PageRequest& r) { p.proxyServiceStatus(w, r.context); }},
    {routes::Id::summary,
     [](ServiceProxy& p, ResponseWriter& w, const PageRequest& r) { p.snapshotSummary(w, r.context); }},
    {routes::Id::start, controlFromPage},
    {routes::Id::restart, controlFromPage},
    {routes::Id::repair, controlFromPage},
};
static_assert(
    routes::checkBindings(kOwnHandlers, routes::Side::desktop) == routes::BindingFault{},
    "every route the table leaves to the desktop needs exactly one handler here, and no other route may have one");

OwnHandler ownHandler(routes::Id id) {
  for (const auto& h : kOwnHandlers)
    if (h.route == id) return h.serve;
  return nullptr;  // not reached: the check above holds every own route to a handler
}

// host:port of an http:// base URL.
std::string authorityOf(const std::string& baseUrl) {
  std::string_view rest = baseUrl;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

ServiceProxy::ServiceProxy(std::string base)
    : baseUrl(std::move(base)),
      client(kEngineTimeout, std::make_shared<CookieJar>()),
      serviceManager(&winservice::systemServiceManager()) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  engineAddress_ = authorityOf(baseUrl);
  inspectService = [this] { return winservice::inspect(*serviceManager); };
  startSibling = [this] { return startSiblingService(engineAddress_); };
  canUseSibling = [] { return canUseDevelopmentSibling(); };
}

std::unique_ptr<ServiceProxy> newServiceProxy(std::string baseUrl) {
  return std::make_unique<ServiceProxy>(std::move(baseUrl));
}

base::Result<ClientRequest> ServiceProxy::engineRequest(std::string_view method, const std::string& path,
                                                        std::string body) {
  auto req = ClientRequest::make(method, baseUrl + path, std::move(body));
  if (req) req->setHeader("Host", engineAddress_);
  return req;
}

void ServiceProxy::serveHttp(ResponseWriter& w, const PageRequest& r) {
  if (r.method != "GET" && r.method != "POST") return writeDesktopError(w, 405, "method not allowed");
  const routes::Route* route = routes::findDesktopRoute(r.path);
  if (route == nullptr) return writeDesktopError(w, 404, "desktop route not found");
  if (routes::takesOnlyItsMethod(*route) && r.method != routes::methodName(route->method))
    return writeDesktopError(w, 405, "method not allowed");
  const base::Context& ctx = r.context;
  std::string engine(route->enginePath);

  switch (route->forward) {
    case routes::Forward::read:
      return proxyJson(w, ctx, engine);
    case routes::Forward::param: {
      std::string name(route->param);
      std::string value = r.queryValue(name).value_or("");
      return proxyJson(w, ctx, engine + "?" + name + "=" + queryEscape(value));
    }
    case routes::Forward::filters: {
      std::string query = reencodeQuery(r.rawQuery);
      return proxyJson(w, ctx, query.empty() ? engine : engine + "?" + query);
    }
    case routes::Forward::write:
      return proxyPostJson(w, r, engine);
    case routes::Forward::events:
      return proxyEvents(w, ctx);
    case routes::Forward::own:
    case routes::Forward::control:
      return ownHandler(route->id)(*this, w, r);
    case routes::Forward::none:
      break;
  }
  writeDesktopError(w, 404, "desktop route not found");
}

base::Result<EngineAnswer> ServiceProxy::getOnce(const base::Context& ctx, const std::string& path) {
  auto req = engineRequest("GET", path);
  if (!req) return base::fail(req.error());
  auto resp = client.send(ctx, *req);
  // Why the engine could not be reached is of no use to the page; supervision's own
  // findings reach it through the status route.
  if (!resp) return base::fail(kUnreachable);
  auto body = readBody(**resp, kEngineBodyLimit);
  if (!body) return base::fail(body.error());
  return EngineAnswer{std::move(*body), (*resp)->status()};
}

base::Result<EngineAnswer> ServiceProxy::get(const base::Context& ctx, const std::string& path) {
  auto first = getOnce(ctx, path);
  if (first) return first;
  markUnhealthy();
  if (!ensureService(ctx)) return first;
  return getOnce(ctx, path);
}

void ServiceProxy::proxyJson(ResponseWriter& w, const base::Context& ctx, const std::string& path) {
  auto answer = get(ctx, path);
  if (!answer) return writeDesktopError(w, 503, answer.error().message());
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(answer->status);
  w.write(answer->body);
}

void ServiceProxy::proxyPostJson(ResponseWriter& w, const PageRequest& r, const std::string& enginePath) {
  if (r.bodyError) return writeDesktopError(w, 400, "request body could not be read");
  std::string body = r.body.substr(0, kPageBodyLimit);

  if (auto ok = ensureService(r.context); !ok) return writeDesktopError(w, 503, ok.error().message());

  auto req = engineRequest("POST", enginePath, std::move(body));
  if (!req) return writeDesktopError(w, 502, req.error().message());
  req->setHeader("Content-Type", "application/json");
  // The engine's guard accepts a token that came by cookie only with its own origin;
  // no header of the page's own request is passed on.
  req->setHeader("Origin", "http://" + engineAddress_);

  auto resp = client.send(r.context, *req);
  if (!resp) return writeDesktopError(w, 503, kUnreachable);
  int status = (*resp)->status();
  auto answer = readBody(**resp, kEngineBodyLimit);
  if (!answer) return writeDesktopError(w, 502, answer.error().message());
  // An engine that restarted on its own (a crash, the service manager) has a new
  // token, and the cookie in the jar is the old one: fetch the engine's page once for
  // a fresh cookie and send the same request, body byte for byte, once more. Without
  // a fresh cookie the first refusal stands, as the engine wrote it.
  if (status == 401 && refreshAuth(r.context)) {
    auto again = client.send(r.context, *req);
    if (!again) return writeDesktopError(w, 503, kUnreachable);
    status = (*again)->status();
    answer = readBody(**again, kEngineBodyLimit);
    if (!answer) return writeDesktopError(w, 502, answer.error().message());
  }
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(*answer);
}

void ServiceProxy::proxyEvents(ResponseWriter& w, const base::Context& ctx) {
  if (auto ok = ensureService(ctx); !ok) return writeDesktopError(w, 503, ok.error().message());
  auto req = engineRequest("GET", std::string(routes::route(routes::Id::events).enginePath));
  if (!req) return writeDesktopError(w, 502, req.error().message());
  auto resp = client.withoutTimeout().send(ctx, *req);
  if (!resp) return writeDesktopError(w, 503, "Ostrel event stream is not reachable");
  ClientResponse& stream = **resp;
  int status = stream.status();
  if (status < 200 || status > 299) {
    stream.close();
    return writeDesktopError(w, status, "event stream returned " + std::to_string(status));
  }
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");
  if (!w.canFlush()) {
    stream.close();
    return writeDesktopError(w, 500, "streaming unsupported");
  }
  // The head goes out at once, so the page knows the stream is open before the
  // engine's first bytes arrive.
  w.writeHeader(200);
  if (!w.flush()) {
    stream.close();
    return;
  }

  // Line by line as the engine writes them: each piece up to and including a line
  // feed goes to the page and is flushed, so event framing arrives byte for byte.
  std::string pending;
  char buf[kEventReadBuffer];
  bool pageGone = false;
  std::optional<ListenerAlerts::Reader> alerts;
  if (listenerAlerts) alerts.emplace(*listenerAlerts);
  for (;;) {
    auto n = stream.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      const std::string_view line = std::string_view(pending).substr(start, nl + 1 - start);
      if (alerts) alerts->takeLine(line);
      if (!w.write(line) || !w.flush()) {
        pageGone = true;
        break;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pageGone) break;
  }
  if (!pageGone && !pending.empty()) {
    w.write(pending);
    w.flush();
  }
  stream.close();
}

base::Status ServiceProxy::bootstrapAuth(const base::Context& ctx) {
  std::lock_guard lock(authMu);
  if (authed) return {};
  return fetchCookie(ctx);
}

base::Status ServiceProxy::refreshAuth(const base::Context& ctx) {
  std::lock_guard lock(authMu);
  authed = false;
  return fetchCookie(ctx);
}

base::Status ServiceProxy::fetchCookie(const base::Context& ctx) {
  auto req = engineRequest("GET", std::string(routes::route(routes::Id::dashboard).enginePath));
  if (!req) return base::fail(req.error());
  auto resp = client.send(ctx, *req);
  if (!resp) return base::fail(resp.error());
  // Only the cookie matters; the page itself is drained and dropped.
  (void)readBody(**resp, kCookieDrainLimit);
  authed = true;
  return {};
}

}  // namespace ostrel::desktop
