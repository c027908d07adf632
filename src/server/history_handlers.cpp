// The history's reads: records and socket events, endpoint sightings, and the chart's
// figures, each filtered by the query's parameters.

#include "history/filters.h"
#include "history/json.h"
#include "http/responses.h"
#include "server/handlers.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

// The filters of the request, or the answer that says which parameter is wrong.
std::optional<history::Filters> filtersOf(const http::Request& req, http::Response& resp, history::QueryKind kind) {
  if (req.method != "GET" && req.method != "HEAD") {
    http::writeJsonError(resp, 405, "method not allowed");
    return std::nullopt;
  }
  auto params = history::parseQuery(req.rawQuery);
  if (!params) {
    http::writeJsonError(resp, 400, params.error().message());
    return std::nullopt;
  }
  auto filters = history::parseFilters(*params, kind, base::nowUtc());
  if (!filters) {
    http::writeJsonError(resp, 400, filters.error().message());
    return std::nullopt;
  }
  return std::move(*filters);
}

// Without a store there is nothing to read: the engine says why, as health does.
void writeReadFailure(Server& s, http::Response& resp, const base::Error& error) {
  bool noStore = !s.history().writing();
  http::writeJsonError(resp, noStore ? 503 : 500, error.message());
}

}  // namespace

void historyHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto filters = filtersOf(req, resp, history::QueryKind::entries);
  if (!filters) return;
  auto page = s.history().entries(*filters);
  if (!page) return writeReadFailure(s, resp, page.error());
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { history::writeEntries(w, *page); });
}

void historyEndpointsHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto filters = filtersOf(req, resp, history::QueryKind::endpoints);
  if (!filters) return;
  auto page = s.history().sightings(*filters);
  if (!page) return writeReadFailure(s, resp, page.error());
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { history::writeSightings(w, *page); });
}

void historyListenersHandler(Server& s, const http::Request& req, http::Response& resp) {
  auto filters = filtersOf(req, resp, history::QueryKind::listeners);
  if (!filters) return;
  base::Time until = filters->until.value_or(base::nowUtc());
  base::Time since = filters->since.value_or(until - std::chrono::hours(24));
  auto points = s.history().listeners(since, until);
  if (!points) return writeReadFailure(s, resp, points.error());
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { history::writeListenerPoints(w, *points, since, until); });
}

}  // namespace ostrel::server
