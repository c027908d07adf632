#include "server/engine_routes.h"

#include "routes/routes.h"
#include "server/action_handlers.h"
#include "server/exposure_handlers.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/server.h"

namespace ostrel::server {
namespace {

using routes::Id;
using ServeFn = void (*)(Server&, const http::Request&, http::Response&);
using StreamFn = http::EventSubscription (*)(Server&, const http::Request&, http::Response&);

// Which kind of handler a binding holds is kept as a flag of its own: a sanitizer's
// build cannot compare a function's address with null in a constant expression.
struct EngineHandler {
  constexpr EngineHandler(Id r, ServeFn fn) : route(r), serve(fn) {}
  constexpr EngineHandler(Id r, StreamFn fn) : route(r), stream(fn), streams(true) {}
  Id route;
  ServeFn serve = nullptr;
  StreamFn stream = nullptr;
  bool streams = false;
};

// Which function answers each of the table's engine routes.
constexpr EngineHandler kHandlers[] = {
    {Id::health, healthHandler},
    {Id::plainHealth, healthHandler},
    {Id::metrics, metricsHandler},
    {Id::rawSnapshot, rawSnapshotHandler},
    {Id::snapshot, apiSnapshotHandler},
    {Id::summary, snapshotSummaryHandler},
    {Id::nai, naiHandler},
    {Id::timeline, timelineHandler},
    {Id::history, historyHandler},
    {Id::historyEndpoints, historyEndpointsHandler},
    {Id::historyListeners, historyListenersHandler},
    {Id::compare, compareHandler},
    {Id::rules, rulesHandler},
    {Id::events, eventsHandler},
    {Id::baseline, baselineHandler},
    {Id::killProcess, killProcessHandler},
    {Id::blockPort, blockPortHandler},
    {Id::allowPort, allowPortHandler},
    {Id::removeRule, removeRuleHandler},
    {Id::removeAllRules, removeAllRulesHandler},
    {Id::dashboard, dashboardHandler},
    {Id::prometheus, prometheusHandler},
};

static_assert(routes::checkBindings(kHandlers, routes::Side::engine) == routes::BindingFault{},
              "every route the table gives the engine needs exactly one handler here, and no other route may have one");

// The event stream is answered by a subscription, every other route by a response.
constexpr bool handlersHaveTheirRoutesShape() {
  for (const auto& h : kHandlers) {
    if (h.streams != (routes::route(h.route).engine == routes::Engine::stream)) return false;
  }
  return true;
}
static_assert(handlersHaveTheirRoutesShape(), "a stream route needs a stream handler, every other route a serve one");

// killProcess as the metrics' label names it: kill_process.
std::string snakeCase(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The guarded route's answer counted by its outcome, the guard's refusals included.
http::Handler countedAction(Server& s, size_t action, http::Handler inner) {
  http::Handler counted;
  counted.blocks = inner.blocks;
  counted.serve = [&s, action, inner = std::move(inner)](const http::Request& req, http::Response& resp) {
    inner.serve(req, resp);
    s.counters().actionAnswered(action, resp.status);
  };
  return counted;
}

}  // namespace

std::vector<EngineRoute> engineRoutes(Server& s) {
  std::vector<EngineRoute> out;
  for (const EngineHandler& bound : kHandlers) {
    const routes::Route& r = routes::route(bound.route);
    http::Handler h;
    if (bound.streams) {
      h.stream = [&s, fn = bound.stream](const http::Request& req, http::Response& resp) { return fn(s, req, resp); };
    } else {
      h.serve = [&s, fn = bound.serve](const http::Request& req, http::Response& resp) { fn(s, req, resp); };
    }
    switch (r.engine) {
      case routes::Engine::snapshot:
        // Over the latest capture: it blocks only while there is none yet.
        h.blocks = [&s] { return !s.latestReady(); };
        break;
      case routes::Engine::blocking:
      case routes::Engine::page:  // reads the page file
        h.blocks = [] { return true; };
        break;
      default:
        break;
    }
    if (r.guard == routes::Guard::guarded) {
      h = requireAuth(
          s.token(), s.port(), [&s](const http::Request& req) { return s.authorizeCaller(req, true); }, std::move(h));
      h = countedAction(s, actionIndex(snakeCase(r.name)), std::move(h));
    }
    out.push_back({r.enginePath, std::move(h)});
  }
  return out;
}

}  // namespace ostrel::server
