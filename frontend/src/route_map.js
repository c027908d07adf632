// The routes the page asks on each of its two homes: the desktop program's "/service/"
// routes, and the engine's own when the engine serves the page itself. An empty route
// is one that home does not offer. The build may put a generated map in this file's
// place (the bundle resolves the name "ostrel-route-map" to it), so it holds the two
// maps and nothing else.

export const DESKTOP_ROUTES = {
  health: "/service/health",
  summary: "/service/snapshot-summary",
  timeline: "/service/timeline",
  history: "/service/history",
  historyEndpoints: "/service/history/endpoints",
  historyListeners: "/service/history/listeners",
  rules: "/service/rules",
  metrics: "/service/metrics",
  status: "/service/status",
  nai: "/service/nai",
  compare: "/service/compare",
  rawSnapshot: "/service/raw-snapshot",
  events: "/service/events",
  baseline: "/service/baseline",
  action: "/service/actions/",
  control: "/service/",
};

export const ENGINE_ROUTES = {
  health: "/api/health",
  summary: "/api/snapshot-summary",
  timeline: "/api/timeline",
  history: "/api/history",
  historyEndpoints: "/api/history/endpoints",
  historyListeners: "/api/history/listeners",
  rules: "/api/actions/rules",
  metrics: "/api/metrics",
  status: "",
  nai: "/api/nai?includeTransient=",
  compare: "/api/compare?includeTransient=",
  rawSnapshot: "/snapshot",
  events: "/events",
  baseline: "/api/baseline",
  action: "/api/actions/",
  control: "",
};
