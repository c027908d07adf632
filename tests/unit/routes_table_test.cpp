// The route table both programs and the page's route map are built from: its rules, the
// map the page has always used, the generated module, and the check that holds each
// program's handlers to the table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routes/routes.h"

namespace ostrel::routes {
namespace {

using PageMap = std::map<std::string, std::string>;

// True for the forward kinds that hand a desktop request on to an engine route; none and control
// are not among them, and the table test requires each of these to name an engine.
bool forwardsToEngine(const Route& r) {
  return r.forward == Forward::read || r.forward == Forward::param || r.forward == Forward::filters ||
         r.forward == Forward::write || r.forward == Forward::events;
}

// Linear search of kPagePrefixes by page key; null means the key belongs to a single route, not to
// a prefix.
const PagePrefix* prefixNamed(std::string_view page) {
  for (const auto& p : kPagePrefixes)
    if (p.page == page) return &p;
  return nullptr;
}

// The page's map as the build writes it, read here from the table through the compiler
// instead of through the build's regex.
PageMap pageMap(bool onEngine) {
  PageMap map;
  // Prefix entries go in first and routes under a prefix key are skipped, so such a key maps to
  // the prefix path itself, e.g. action to "/service/actions/" on the desktop.
  for (const auto& p : kPagePrefixes) map[std::string(p.page)] = onEngine ? p.engine : p.desktop;
  for (const auto& r : kRoutes) {
    if (r.page.empty() || prefixNamed(r.page) != nullptr) continue;
    std::string value(onEngine ? r.enginePath : r.desktopPath);
    // A param route's engine value gets its query name appended, e.g. nai becomes
    // "/api/nai?includeTransient=" so only the value is left to add; an empty engine path such as
    // status stays empty.
    if (onEngine && r.forward == Forward::param && !value.empty()) value += "?" + std::string(r.param) + "=";
    map[std::string(r.page)] = value;
  }
  return map;
}

TEST(RouteTable, EachRouteIsWhollyTheEnginesTheDesktopsOrForwardedBetweenThem) {
  std::set<std::string_view> names, enginePaths, desktopPaths, pageKeys;
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(names.insert(r.name).second) << "a second route of this name";
    // A route has an engine path exactly when it names an engine, and a desktop path exactly when
    // its forward is not none.
    EXPECT_EQ(r.engine == Engine::none, r.enginePath.empty());
    EXPECT_EQ(r.forward == Forward::none, r.desktopPath.empty());
    if (!r.enginePath.empty()) {
      EXPECT_TRUE(enginePaths.insert(r.enginePath).second) << "a second route at " << r.enginePath;
      EXPECT_TRUE(r.enginePath.starts_with("/"));
    }
    if (!r.desktopPath.empty()) {
      EXPECT_TRUE(desktopPaths.insert(r.desktopPath).second) << "a second route at " << r.desktopPath;
      EXPECT_TRUE(r.desktopPath.starts_with("/service/"));
    }
    if (forwardsToEngine(r)) {
      EXPECT_NE(r.engine, Engine::none) << "forwarded to no engine route";
    }
    // Every events forward is an engine stream the desktop also serves, and every such stream
    // forwards as events.
    EXPECT_EQ(r.forward == Forward::events, r.engine == Engine::stream && !r.desktopPath.empty());
    EXPECT_EQ(r.forward == Forward::param, !r.param.empty());
    // The desktop carries the engine's credentials exactly where the engine's guard wants them.
    if (!r.desktopPath.empty() && !r.enginePath.empty()) {
      // On routes both sides serve, forwarding as write and the engine's guard must go together.
      EXPECT_EQ(r.forward == Forward::write, r.guard == Guard::guarded);
    }
    // Guarded routes, write forwards and control routes must all use POST.
    if (r.guard == Guard::guarded || r.forward == Forward::write || r.forward == Forward::control) {
      EXPECT_EQ(r.method, Method::post);
    }
    // A prefix key is shared by all its routes, so only the other page keys must be unique.
    if (!r.page.empty() && prefixNamed(r.page) == nullptr) {
      EXPECT_TRUE(pageKeys.insert(r.page).second) << "a second route the page calls " << r.page;
    }
    // The build reads the table's lines with a regex that splits at commas and ends at
    // the first parenthesis; the map it writes quotes every value.
    for (std::string_view field : {r.page, r.enginePath, r.desktopPath, r.param}) {
      EXPECT_EQ(field.find_first_of(",;()\"\\"), std::string_view::npos) << field;
    }
  }
}

TEST(RouteTable, APrefixHoldsItsRoutesOnEachHostAndTheirLastWordIsTheSameOnBoth) {
  for (const auto& p : kPagePrefixes) {
    SCOPED_TRACE(std::string(p.page));
    size_t members = 0;
    for (const auto& r : kRoutes) {
      if (r.page != p.page) continue;
      ++members;
      SCOPED_TRACE(std::string(r.name));
      ASSERT_TRUE(r.desktopPath.starts_with(p.desktop));
      // The word is what the desktop path adds after the prefix; it must be one non-empty segment
      // with no further slash.
      std::string_view word = r.desktopPath.substr(p.desktop.size());
      EXPECT_FALSE(word.empty());
      EXPECT_EQ(word.find('/'), std::string_view::npos);
      // A prefix with no engine path allows none of its routes one; otherwise each engine path is
      // the engine prefix followed by the same word.
      if (p.engine.empty()) {
        EXPECT_EQ(r.enginePath, "") << "the engine's page would not offer it";
      } else {
        EXPECT_EQ(r.enginePath, std::string(p.engine) + std::string(word));
      }
    }
    EXPECT_GT(members, 0u);
    // The prefix path itself must not resolve as a desktop route.
    EXPECT_EQ(findDesktopRoute(p.desktop), nullptr) << "a prefix is not a route of its own";
  }
}

// The paths the page has always asked, on the desktop and on the engine that serves it.
TEST(RouteTable, ThePagesRouteMapIsTheOneThePageAlwaysUsed) {
  const PageMap desktop = {
      {"health", "/service/health"},
      {"summary", "/service/snapshot-summary"},
      {"timeline", "/service/timeline"},
      {"history", "/service/history"},
      {"historyEndpoints", "/service/history/endpoints"},
      {"historyListeners", "/service/history/listeners"},
      {"rules", "/service/rules"},
      {"metrics", "/service/metrics"},
      {"status", "/service/status"},
      {"nai", "/service/nai"},
      {"compare", "/service/compare"},
      {"rawSnapshot", "/service/raw-snapshot"},
      {"events", "/service/events"},
      {"baseline", "/service/baseline"},
      {"action", "/service/actions/"},
      {"control", "/service/"},
  };
  // Empty values mark page keys with no engine route, here status and control.
  const PageMap engine = {
      {"health", "/api/health"},
      {"summary", "/api/snapshot-summary"},
      {"timeline", "/api/timeline"},
      {"history", "/api/history"},
      {"historyEndpoints", "/api/history/endpoints"},
      {"historyListeners", "/api/history/listeners"},
      {"rules", "/api/actions/rules"},
      {"metrics", "/api/metrics"},
      {"status", ""},
      {"nai", "/api/nai?includeTransient="},
      {"compare", "/api/compare?includeTransient="},
      {"rawSnapshot", "/snapshot"},
      {"events", "/events"},
      {"baseline", "/api/baseline"},
      {"action", "/api/actions/"},
      {"control", ""},
  };
  EXPECT_EQ(pageMap(false), desktop);
  EXPECT_EQ(pageMap(true), engine);
}

#ifdef OSTREL_ROUTE_MAP_FILE
// A name in the module: letters, digits and underscores.
bool isName(std::string_view s) {
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// "  desktop: {" gives "desktop".
std::optional<std::string> hostOfLine(std::string_view line) {
  // The name lies between the two leading spaces and the three-character ": {", so its length is
  // the line's minus five; "  : {" gives an empty name and is refused.
  if (!line.starts_with("  ") || !line.ends_with(": {")) return std::nullopt;
  std::string_view name = line.substr(2, line.size() - 2 - 3);
  if (!isName(name)) return std::nullopt;
  return std::string(name);
}

// "    health: \"/api/health\"," gives {"health", "/api/health"}.
std::optional<std::pair<std::string, std::string>> entryOfLine(std::string_view line) {
  if (!line.starts_with("    ") || !line.ends_with("\",")) return std::nullopt;
  size_t colon = line.find(": \"");
  if (colon == std::string_view::npos || colon < 4) return std::nullopt;
  std::string_view name = line.substr(4, colon - 4);
  // For `    health: "/api/health",` the colon sits at index 10, so the value starts at 13 and
  // stops two characters before the end, dropping the closing quote and comma.
  std::string_view value = line.substr(colon + 3, line.size() - 2 - (colon + 3));
  if (!isName(name) || value.find('"') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

// The module the build wrote, read back: each host's object, one "key: value" a line.
std::map<std::string, PageMap> readRouteMapModule(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, PageMap> hosts;
  // Points at the host object last opened; std::map keeps element addresses stable as more hosts
  // are inserted, so the pointer stays valid.
  PageMap* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (auto host = hostOfLine(line)) {
      current = &hosts[*host];
    } else if (auto entry = entryOfLine(line)) {
      if (current == nullptr) {
        ADD_FAILURE() << "an entry outside a host: " << line;
      } else {
        (*current)[entry->first] = entry->second;
      }
    } else if (line.starts_with("    ")) {
      ADD_FAILURE() << "not an entry the page can read: " << line;
    }
  }
  return hosts;
}

TEST(RouteTable, TheGeneratedModuleSaysWhatTheTableSays) {
  std::ifstream in(OSTREL_ROUTE_MAP_FILE);
  ASSERT_TRUE(in) << OSTREL_ROUTE_MAP_FILE;
  std::stringstream text;
  text << in.rdbuf();
  // The text must open the exported object and end with its closing brace, and exactly two hosts
  // must be read back, each equal to pageMap for its side.
  EXPECT_NE(text.str().find("\nexport const routeMap = {\n"), std::string::npos) << text.str();
  EXPECT_TRUE(text.str().ends_with("\n};\n")) << text.str();
  auto hosts = readRouteMapModule(OSTREL_ROUTE_MAP_FILE);
  EXPECT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts["desktop"], pageMap(false));
  EXPECT_EQ(hosts["engine"], pageMap(true));
}
#endif

// One handler registration as checkBindings sees it; only the route id is compared.
struct Bound {
  Id route;
};

// One binding per route the side handles, in table order, which is the set checkBindings must
// accept.
std::vector<Bound> everyRouteOf(Side side) {
  std::vector<Bound> out;
  for (const auto& r : kRoutes)
    if (handledBy(r, side)) out.push_back({r.id});
  return out;
}

TEST(RouteBindings, AMissingASecondOrAForeignHandlerIsNamed) {
  struct Case {
    const char* what;
    Side side;
    std::vector<Bound> bindings;
    BindingFault fault;
  };
  // without drops one route to provoke kMissing; with appends a duplicate or a route of the other
  // side for kTwice or kNotOurs.
  auto without = [](Side side, Id id) {
    auto all = everyRouteOf(side);
    std::erase_if(all, [id](const Bound& b) { return b.route == id; });
    return all;
  };
  auto with = [](Side side, Id id) {
    auto all = everyRouteOf(side);
    all.push_back({id});
    return all;
  };
  // The empty list must report as missing the first route the desktop handles in table order.
  const std::vector<Case> cases = {
      {"engine", Side::engine, everyRouteOf(Side::engine), {}},
      {"desktop", Side::desktop, everyRouteOf(Side::desktop), {}},
      {"no events", Side::engine, without(Side::engine, Id::events), {BindingFault::kMissing, Id::events}},
      {"no restart", Side::desktop, without(Side::desktop, Id::restart), {BindingFault::kMissing, Id::restart}},
      {"page twice", Side::engine, with(Side::engine, Id::dashboard), {BindingFault::kTwice, Id::dashboard}},
      {"engine status", Side::engine, with(Side::engine, Id::status), {BindingFault::kNotOurs, Id::status}},
      {"desktop health", Side::desktop, with(Side::desktop, Id::health), {BindingFault::kNotOurs, Id::health}},
      {"nothing at all", Side::desktop, {}, {BindingFault::kMissing, everyRouteOf(Side::desktop).front().route}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BindingFault found = checkBindings(c.bindings, c.side);
    EXPECT_EQ(found.kind, c.fault.kind);
    // Routes are compared by name so a failure shows readable names; the route is not checked when
    // no fault is expected.
    if (c.fault.kind != BindingFault::kNone) {
      EXPECT_EQ(route(found.route).name, route(c.fault.route).name);
    }
  }
}

}  // namespace
}  // namespace ostrel::routes
