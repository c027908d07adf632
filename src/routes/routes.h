#pragma once
// The program's HTTP routes as one table (routes.def): what the engine registers, what
// the desktop forwards to it or answers itself, and what the build writes into the
// page's route map. Both programs include it; neither carries the other's code.

#include <cstddef>
#include <string_view>

namespace ostrel::routes {

enum class Method { get, post };
enum class Guard { open, guarded };
// How the engine runs a route's handler; routes.def says what each one means.
enum class Engine { none, direct, snapshot, blocking, stream, page };
// How the desktop answers a route's page path; routes.def says what each one means.
enum class Forward { none, read, param, filters, write, events, own, control };

enum class Id : unsigned char {
#define OSTREL_ROUTE(name, page, method, guard, engine, path, desktop, forward, param) name,
#include "routes/routes.def"
};

struct Route {
  Id id;
  std::string_view name;
  std::string_view page;  // the page's key, a page prefix's key, or ""
  Method method;
  Guard guard;
  Engine engine;
  std::string_view enginePath;   // "" for a route of the desktop's own
  std::string_view desktopPath;  // "" for a route of the engine's own
  Forward forward;
  std::string_view param;  // the query value a Forward::param route relays
};

inline constexpr Route kRoutes[] = {
#define OSTREL_ROUTE(name, page, method, guard, engine, path, desktop, forward, param) \
  {Id::name, #name, page, Method::method, Guard::guard, Engine::engine, path, desktop, Forward::forward, param},
#include "routes/routes.def"
};

// What the page appends a route's last path segment to, on the desktop and on the engine.
struct PagePrefix {
  std::string_view page;
  std::string_view desktop;
  std::string_view engine;  // "" when the engine has none of these routes
};

inline constexpr PagePrefix kPagePrefixes[] = {
#define OSTREL_ROUTE(...)
#define OSTREL_PAGE_PREFIX(page, desktop, engine) {page, desktop, engine},
#include "routes/routes.def"
};

constexpr const Route& route(Id id) { return kRoutes[static_cast<std::size_t>(id)]; }

constexpr std::string_view methodName(Method m) { return m == Method::get ? "GET" : "POST"; }

// The desktop takes any of GET and POST for a read or a write and relays it with the
// route's own method, as the page's fetches always have; the event stream and the
// controls of the engine take their own method only.
constexpr bool takesOnlyItsMethod(const Route& r) {
  return r.forward == Forward::events || r.forward == Forward::control;
}

// The route the desktop answers at this page path, exactly as written; null for none.
const Route* findDesktopRoute(std::string_view path);

// Which program answers a route with a handler of its own: the engine every route it
// serves, the desktop the routes it does not forward.
enum class Side { engine, desktop };
constexpr bool handledBy(const Route& r, Side side) {
  if (side == Side::engine) return r.engine != Engine::none;
  return r.forward == Forward::own || r.forward == Forward::control;
}

// The first route a program's list of handlers gets wrong: one it answers without a
// handler, one with two, or one that is not its own to answer.
struct BindingFault {
  enum Kind { kNone, kMissing, kTwice, kNotOurs } kind = kNone;
  Id route{};
  friend constexpr bool operator==(const BindingFault&, const BindingFault&) = default;
};

// `bindings` is any list of records with the route they answer in `.route`. The engine
// and the desktop check theirs at compile time.
template <class Bindings>
constexpr BindingFault checkBindings(const Bindings& bindings, Side side) {
  for (const Route& r : kRoutes) {
    int count = 0;
    for (const auto& b : bindings)
      if (b.route == r.id) ++count;
    if (count > 0 && !handledBy(r, side)) return {BindingFault::kNotOurs, r.id};
    if (count == 0 && handledBy(r, side)) return {BindingFault::kMissing, r.id};
    if (count > 1) return {BindingFault::kTwice, r.id};
  }
  return {};
}

}  // namespace ostrel::routes
