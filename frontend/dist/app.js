// The dashboard's behaviour. Everything the page knows comes from the program that
// serves it, as same-origin requests: the desktop program's "/service/" routes in its
// window, or the engine's own routes when the engine serves the page to a browser. The
// page never polls and only the live event stream brings news between loads. Text from the engine is
// always inserted as text, never as markup, because endpoint and process names are
// whatever the machine's programs chose.
"use strict";

(() => {
  const MAX_ROWS = 750;
  const MAX_FINDINGS = 5;
  const MAX_DRIFT = 5;
  const MAX_RULES = 25;
  const MAX_TIMELINE = 40;
  const MAX_EVENTS = 40;
  const MAX_HISTORY = 20;
  const FLASH_MS = 900;
  const LIVE_EVENT_TYPES = ["socket_opened", "socket_closed", "socket_state_changed"];
  const DROPPED_EVENT_TYPE = "events_dropped";

  const state = {
    health: null,
    summary: null,
    endpoints: [],
    selectedFingerprint: "",
    view: "overview",
    nai: null,
    compare: null,
    timeline: null,
    rules: null,
    metrics: undefined,
    action: null,
    events: [],
    actionHistory: [],
    serviceStatus: null,
  };

  const VIEWS = {
    overview: ["Know what is exposed.", "One current map of the sockets, processes, and bindings crossing this machine's boundary."],
    endpoints: ["Inspect every active endpoint.", "Search, filter, and inspect the process identity behind each current binding."],
    exposure: ["See the reachable surface.", "Separate network-facing listeners from selective and loopback-only bindings."],
    drift: ["Track what changed.", "Compare the current listener map with the saved baseline when you need an explanation."],
    firewall: ["Control the host boundary.", "Review Ostrel-owned firewall rules and preview a protected response from the inspector."],
    timeline: ["Follow the boundary over time.", "Review bounded socket, analysis, baseline, and action events as they arrive."],
    history: ["Look back at what was exposed.", "Search the kept record of sockets, listeners and events by port, process, address and time."],
    diagnostics: ["Understand the collector.", "Inspect runtime timing, host details, sample history, and the raw current snapshot."],
  };

  // What differs between the page's two homes, and nothing else: the routes it asks,
  // and whether it can control the engine. The desktop program answers under
  // "/service/" and supervises the engine; an engine that serves the page itself (the
  // page marked data-host="engine") is asked directly, and cannot start, restart or
  // repair itself, nor say which service account it would run as.
  const HOSTS = {
    desktop: {
      kind: "desktop",
      engineAddress: "127.0.0.1:8877",
      routes: {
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
      },
      stoppedDetail: "The desktop app is open, but the local audit engine is not responding on loopback.",
      desktopOnly: "",
    },
    engine: {
      kind: "browser",
      engineAddress: window.location.host,
      routes: {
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
      },
      stoppedDetail: "This page is open, but the local audit engine that served it is not responding on loopback.",
      desktopOnly:
        "Not available here: only the Ostrel desktop program can start, restart or repair the engine and see its service account, because this page is served by the engine itself.",
    },
  };
  const HOST = HOSTS[document.documentElement.dataset.host] || HOSTS.desktop;
  const ROUTES = HOST.routes;

  const $ = (id) => document.getElementById(id);

  // ---- small helpers -------------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function setText(id, text) {
    const node = $(id);
    if (node) node.textContent = text === undefined || text === null ? "" : String(text);
  }

  // Lists on the page may be <ul>/<ol> or plain containers; entries follow suit.
  function itemTag(container) {
    return container && (container.tagName === "UL" || container.tagName === "OL") ? "li" : "div";
  }

  // An empty or unavailable state: a mark ("—", "✓", "!") and one line of text.
  function showMark(id, mark, text) {
    const box = $(id);
    if (!box) return;
    const item = el(itemTag(box), "empty-state");
    item.append(el("span", "empty-mark", mark), el("p", "empty-copy", text));
    box.replaceChildren(item);
  }

  function formatCount(value) {
    const n = Number(value);
    return (Number.isFinite(n) ? n : 0).toLocaleString();
  }

  function formatMs(value) {
    const n = Number(value);
    return (Number.isFinite(n) ? n : 0).toFixed(1) + " ms";
  }

  function formatTime(value) {
    if (!value) return "--:--:--";
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) return "--:--:--";
    return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  // History reaches back for days: the date as well as the time.
  function formatDateTime(value) {
    if (value === undefined || value === null || value === "") return "-";
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) return "-";
    return date.toLocaleString(undefined, {
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    });
  }

  // A status line: its text, and its tone as a class beside the one named as its id.
  function setStatusLine(id, text, tone) {
    const node = $(id);
    if (!node) return;
    node.textContent = text;
    node.className = id + " " + tone;
  }

  function plural(count, word) {
    return count + " " + word + (count === 1 ? "" : "s");
  }

  function upperFirst(text) {
    return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
  }

  function actionLabel(name) {
    return String(name || "action")
      .split("-")
      .map(upperFirst)
      .join(" ");
  }

  function messageOf(error) {
    if (error && typeof error.message === "string") return error.message;
    return error ? String(error) : "";
  }

  async function getJSON(path) {
    const response = await fetch(path, { cache: "no-store" });
    return { response, ok: response.ok, status: response.status, read: () => response.json() };
  }

  function post(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: typeof body === "string" ? body : JSON.stringify(body),
    });
  }

  // Parses an answer and turns a status outside 200-299 into an error carrying the
  // engine's own "error" text, or the fallback when it gave none. Some engine failures
  // come as plain text (the proxy labels every answer JSON): their text is the error,
  // where a parse error would only say that the answer was not JSON.
  async function parseOrFail(response, fallback) {
    const text = await response.text();
    let data = null;
    let parsed = true;
    try {
      data = text.trim() === "" ? null : JSON.parse(text);
    } catch {
      parsed = false;
    }
    if (!response.ok) {
      const plain = parsed ? "" : text.trim();
      const error = new Error((data && typeof data.error === "string" && data.error) || plain || fallback);
      error.data = data;
      error.status = response.status;
      throw error;
    }
    if (!parsed) throw new Error("Unexpected service response.");
    return data;
  }

  // The parsed JSON of a 2xx answer, or null for anything else.
  async function optionalJSON(path) {
    try {
      const response = await fetch(path, { cache: "no-store" });
      if (!response.ok) return null;
      return await response.json();
    } catch {
      return null;
    }
  }

  // ---- answers ------------------------------------------------------------------
  // Each answer of a route, and each frame of the event stream, passes through its
  // reader here once, where it arrives; the rest of the page reads only the shapes
  // these return. The engine's own routes spell their keys as the engine's records do
  // (PascalCase for analysis and drift, snake_case for sockets), and an answer may
  // come with the other casing of a key, so where a key has two spellings both are
  // read here and nowhere else.

  // The object itself, or an empty record for anything that is not an object.
  const record = (value) => (value && typeof value === "object" ? value : {});

  // /service/health: null unless the answer is an object at all.
  function healthAnswer(data) {
    if (!data || typeof data !== "object") return null;
    return { name: data.name, status: data.status, addr: data.addr };
  }

  // /service/snapshot-summary: the desktop program's summary, with its lists always
  // lists. Endpoints keep the engine's snake_case keys.
  function summaryAnswer(data) {
    const s = record(data);
    return { ...s, endpoints: Array.isArray(s.endpoints) ? s.endpoints : [], findings: Array.isArray(s.findings) ? s.findings : [] };
  }

  // /service/status, and the "service" of a start, restart or repair answer.
  function serviceStatusAnswer(data) {
    if (!data) return null;
    const s = record(data);
    return { installed: s.installed, state: s.state, mode: s.mode, account: s.account, privileged: s.privileged, error: s.error };
  }

  function controlAnswer(data) {
    return { service: serviceStatusAnswer(record(data).service) };
  }

  // /service/metrics: the sample history, or null without one.
  function metricsAnswer(data) {
    const history = record(data).history;
    return { history: Array.isArray(history) ? history : null };
  }

  // /service/rules: the rule list (null when the host has no inventory), each rule
  // with the five fields the page shows.
  function rulesAnswer(data) {
    const r = record(data);
    const list = Array.isArray(r.rules) ? r.rules : Array.isArray(r.Rules) ? r.Rules : null;
    if (!list) return { rules: null };
    return {
      rules: list.map((item) => {
        const rule = record(item);
        return {
          name: rule.name ?? rule.Name,
          action: rule.action ?? rule.Action,
          direction: rule.direction ?? rule.Direction,
          protocol: rule.protocol ?? rule.Protocol,
          port: rule.port ?? rule.Port,
        };
      }),
    };
  }

  // One analysis finding, in the shape of the summary's findings.
  function naiFinding(finding) {
    const f = record(finding);
    const severity = String(f.Severity || f.severity || "Info").toLowerCase();
    const title = f.Summary || f.summary || (f.Protocol || "Endpoint") + "/" + (f.Port || "?") + " requires review";
    const parts = [];
    if (f.Recommendation) parts.push(f.Recommendation);
    if (f.ProcessName) parts.push("Owner: " + f.ProcessName + ".");
    let tone = "info";
    if (severity === "critical" || severity === "high") tone = "error";
    else if (severity === "medium") tone = "watch";
    return { title, detail: parts.join(" "), tone };
  }

  // /service/nai: its findings, translated.
  function naiAnswer(data) {
    const findings = record(data).findings;
    return { findings: Array.isArray(findings) ? findings.map(naiFinding) : [] };
  }

  // /service/compare: the baseline changes, or null when there is no comparison.
  function compareAnswer(data) {
    const changes = record(data).Changes;
    if (!Array.isArray(changes)) return { changes: null };
    return {
      changes: changes.map((item) => {
        const c = record(item);
        return { change: c.Change, protocol: c.Protocol, port: c.Port, processName: c.ProcessName, localAddress: c.LocalAddress };
      }),
    };
  }

  // One line of the timeline, from an engine timeline record or a live socket event:
  // a record carries its own message; an event is described by its socket.
  function timelineEntry(item) {
    const e = record(item);
    const type = e.type || e.Type;
    let message = e.message || e.Message;
    if (!message) {
      const socket = e.socket || e.Socket || {};
      const addr = socket.local_addr || socket.LocalAddr || socket.localAddr || "*";
      const port = socket.local_port ?? socket.LocalPort ?? socket.localPort ?? "?";
      message = (type || "socket event") + " " + addr + ":" + port;
    }
    return {
      at: e.atUtc || e.at,
      type: type || "event",
      severity: String(e.severity || e.Severity || "info").toLowerCase(),
      message,
      fingerprint: e.Fingerprint || e.fingerprint || "",
    };
  }

  // /service/timeline: its records as timeline lines, or null without a list.
  function timelineAnswer(data) {
    const events = record(data).events;
    return { events: Array.isArray(events) ? events.map(timelineEntry) : null };
  }

  // A frame of /service/events: its parsed data as a timeline line, or null when the
  // data is not an object.
  function eventFrame(data) {
    return data && typeof data === "object" ? timelineEntry(data) : null;
  }

  // A cursor as the next request sends it back: the engine's text, or null at the end.
  function cursorOf(value) {
    if (typeof value === "string" && value !== "") return value;
    if (typeof value === "number" && Number.isFinite(value)) return String(value);
    return null;
  }

  // One line of /service/history: a timeline record, or a kept socket event with its
  // socket in the snake_case of the live events.
  function historyEntry(item) {
    const e = record(item);
    const socket = record(e.event).socket;
    return {
      at: e.atUtc,
      kind: e.kind === "event" ? "Event" : "Record",
      type: e.type || "record",
      severity: e.severity || "",
      message: e.message || "",
      socket: socket && typeof socket === "object" ? socket : null,
    };
  }

  // /service/history: its lines, newest first, and the cursor of the next older page.
  function historyAnswer(data) {
    const h = record(data);
    return { rows: Array.isArray(h.entries) ? h.entries.map(historyEntry) : [], next: cursorOf(h.nextCursor) };
  }

  // One endpoint identity as the history saw it, with every owner it had.
  function sighting(item) {
    const s = record(item);
    const owners = Array.isArray(s.owners) ? s.owners.map(record) : [];
    return {
      firstSeen: s.firstSeenUtc,
      lastSeen: s.lastSeenUtc,
      protocol: s.protocol,
      localAddress: s.localAddress,
      localPort: s.localPort,
      remoteAddress: s.remoteAddress,
      remotePort: s.remotePort,
      state: s.state,
      scope: s.scope,
      open: s.open === true,
      owners: owners.map((owner) => ({ name: owner.processName, pid: owner.pid })),
    };
  }

  // /service/history/endpoints: the sightings, newest first, and the next cursor.
  function sightingsAnswer(data) {
    const h = record(data);
    return { rows: Array.isArray(h.endpoints) ? h.endpoints.map(sighting) : [], next: cursorOf(h.nextCursor) };
  }

  // /service/history/listeners: the points oldest first, each with its listeners by
  // reach; a point without a readable time cannot be placed and is left out.
  function listenersAnswer(data) {
    const l = record(data);
    const count = (value) => {
      const n = Number(value);
      return Number.isFinite(n) && n > 0 ? n : 0;
    };
    const points = (Array.isArray(l.points) ? l.points : [])
      .map((item) => {
        const p = record(item);
        return { at: Date.parse(p.atUtc), all: count(p.allInterfaces), specific: count(p.specificInterface), loopback: count(p.loopback) };
      })
      .filter((point) => Number.isFinite(point.at));
    return { points, since: Date.parse(l.since), until: Date.parse(l.until) };
  }

  // /service/actions/*: what the dialog and the session history read of an answer;
  // the preview itself shows the answer as it came.
  function actionAnswer(data) {
    const a = record(data);
    return { status: a.status, message: a.message, action: a.action };
  }

  // ---- engine card and overview ---------------------------------------------

  function setServiceState(label, tone, detail) {
    setText("service-status", label);
    const dot = $("service-status-dot");
    if (dot) dot.className = "status-dot " + (tone || "warning");
    setText("service-copy", detail);
  }

  function postureDetail(summary) {
    const exposed = Number(summary.exposedCount) || 0;
    const unattributed = Number(summary.unattributedCount) || 0;
    if (exposed > 0) {
      return plural(exposed, "listener") + " bound to all interfaces. Inspect scope and process ownership before taking action.";
    }
    if (unattributed > 0) {
      return plural(unattributed, "endpoint") + " lack process attribution. Elevated service permissions may improve visibility.";
    }
    return "No all-interface listeners were found in the current snapshot.";
  }

  function snapshotLine(summary) {
    let when = "now";
    if (summary.capturedAt) {
      const date = new Date(summary.capturedAt);
      when = Number.isNaN(date.getTime()) ? String(summary.capturedAt) : date.toLocaleString();
    }
    return (summary.hostname || "this host") + " captured " + formatCount(summary.endpointCount) + " endpoints at " + when + ".";
  }

  function render(summary, health) {
    state.summary = summary;
    state.health = health;
    state.endpoints = summary.endpoints;

    setServiceState("Connected", "ok", (health && health.addr) || "Loopback service online");
    setText("freshness", "Current");
    setText("collection-state", "CURRENT");

    setText("endpoint-count", formatCount(summary.endpointCount));
    setText("listener-count", formatCount(summary.listenerCount));
    setText("exposed-count", formatCount(summary.exposedCount));
    setText("scope-all", formatCount(summary.exposedCount));
    setText("attributed-count", formatCount(summary.attributedCount));
    setText("scope-specific", formatCount(summary.specificCount));
    setText("scope-loopback", formatCount(summary.loopbackCount));
    setText("scope-unattributed", formatCount(summary.unattributedCount));

    setText("collector", summary.collector || "-");
    setText("duration", formatMs(summary.durationMs));
    setText("slowest-stage", summary.slowestStage ? summary.slowestStage + " (" + formatMs(summary.slowestStageMs) + ")" : "-");
    setText("host-platform", [summary.hostname, summary.platform].filter(Boolean).join(" / ") || "-");

    setText("posture", summary.posture || "Stable");
    setText("posture-detail", postureDetail(summary));
    setText("snapshot-meta", snapshotLine(summary));

    renderFindings(summary.findings);
    renderRows();
  }

  function renderFindings(findings) {
    const box = $("findings");
    if (!box) return;
    const list = Array.isArray(findings) ? findings.slice(0, MAX_FINDINGS) : [];
    if (list.length === 0) list.push({ tone: "stable", title: "No immediate exposure findings", detail: "No findings for this snapshot." });
    box.replaceChildren(
      ...list.map((finding) => {
        const item = el(itemTag(box), "finding " + (finding.tone || "info"));
        item.append(el("strong", "finding-title", finding.title || "Finding"), el("p", "finding-detail", finding.detail || ""));
        return item;
      }),
    );
  }

  // ---- supporting data --------------------------------------------------------

  async function loadSupportingData() {
    const [timeline, rules, metrics, status] = await Promise.all([
      optionalJSON(ROUTES.timeline),
      optionalJSON(ROUTES.rules),
      optionalJSON(ROUTES.metrics),
      ROUTES.status ? optionalJSON(ROUTES.status) : null,
    ]);
    if (timeline !== null) state.timeline = timelineAnswer(timeline);
    if (rules !== null) state.rules = rulesAnswer(rules);
    if (metrics !== null) state.metrics = metricsAnswer(metrics);
    if (status !== null) state.serviceStatus = serviceStatusAnswer(status);
    renderSupportingData();
  }

  function renderSupportingData() {
    if (state.nai && state.nai.findings.length > 0) renderFindings(state.nai.findings);
    renderDrift(state.compare);
    renderRules(state.rules);
    const engineEvents = state.timeline ? state.timeline.events : null;
    renderTimeline(engineEvents || state.events);
    if (state.metrics && state.metrics.history) setText("metric-history", formatCount(state.metrics.history.length));
    renderServiceStatus(state.serviceStatus);
  }

  function renderServiceStatus(status) {
    if (!status || !ROUTES.status) return;
    setText("service-engine", status.installed ? "Windows service" : "User-session engine");
    setText("service-privilege", status.privileged ? "Privileged" : "Not elevated");
    setText("service-state", status.state || "Unavailable");
    setText("service-account", status.account || "-");
    const start = $("service-start");
    if (start) start.disabled = status.state === "running";
    setText("service-copy", status.privileged ? (status.account || "Privileged") + " engine online" : "User-session engine; privileged actions may be denied");
    if (status.error) setControlStatus(status.error, "error");
    else if (status.privileged) setControlStatus("Privileged engine is available for protected actions.", "ready");
    else setControlStatus("Install or start the Windows service for protected actions.", "warning");
  }

  // Where the page cannot control the engine, the controls say so instead.
  function renderDesktopOnlyControls() {
    for (const id of ["service-engine", "service-privilege", "service-state", "service-account"]) setText(id, "Not available here");
    for (const operation of ["start", "restart", "repair"]) {
      const button = $("service-" + operation);
      if (!button) continue;
      button.disabled = true;
      button.title = HOST.desktopOnly;
    }
    setControlStatus(HOST.desktopOnly, "warning");
  }

  function setControlStatus(text, tone) {
    setStatusLine("service-action-status", text, tone);
  }

  function engineKnownUnprivileged() {
    return Boolean(state.serviceStatus) && !state.serviceStatus.privileged;
  }

  // ---- analysis, drift, rules, timeline ----------------------------------------

  async function runAnalysis() {
    const button = $("run-analysis");
    if (button) {
      button.disabled = true;
      button.textContent = "Analyzing...";
    }
    try {
      const [nai, compare] = await Promise.all([fetch(ROUTES.nai, { cache: "no-store" }), fetch(ROUTES.compare, { cache: "no-store" })]);
      state.nai = nai.ok ? naiAnswer(await nai.json()) : null;
      state.compare = compare.ok ? compareAnswer(await compare.json()) : null;
      renderSupportingData();
    } catch (error) {
      renderFindings([{ title: "Analysis unavailable", detail: messageOf(error), tone: "error" }]);
    } finally {
      if (button) {
        button.disabled = false;
        button.textContent = "Run analysis";
      }
    }
  }

  function renderDrift(compare) {
    const box = $("drift-content");
    if (!box) return;
    const changes = compare ? compare.changes : null;
    if (!changes) {
      showMark("drift-content", "—", "No baseline comparison loaded. Save a baseline to detect new or removed listeners.");
      return;
    }
    if (changes.length === 0) {
      showMark("drift-content", "✓", "No listener drift from the saved baseline.");
      return;
    }
    const head = el("div", "drift-summary");
    head.append(el("strong", "drift-count", formatCount(changes.length)), el("span", "drift-caption", "baseline changes"));
    const list = el("ul", "drift-list");
    for (const change of changes.slice(0, MAX_DRIFT)) {
      const row = el("li", "drift-change");
      const left = (change.change || "Changed") + " " + (change.protocol || "") + "/" + (change.port ?? "");
      const right = change.processName || change.localAddress || "unknown";
      row.append(el("span", "drift-what", left), el("span", "drift-who", right));
      list.append(row);
    }
    box.replaceChildren(head, list);
  }

  function renderRules(result) {
    const box = $("firewall-content");
    if (!box) return;
    const rules = result ? result.rules : null;
    if (!rules) {
      showMark("firewall-content", "—", "Firewall inventory is unavailable or not supported on this host.");
      return;
    }
    if (rules.length === 0) {
      showMark("firewall-content", "✓", "No Ostrel-owned firewall rules found.");
      return;
    }
    const list = el("ul", "rule-list");
    // It scrolls, so the keyboard must be able to reach it.
    list.tabIndex = 0;
    list.setAttribute("aria-label", "Ostrel firewall rules");
    for (const rule of rules.slice(0, MAX_RULES)) {
      const row = el("li", "rule");
      const facts = [rule.action, rule.direction, rule.protocol, rule.port]
        .filter((value) => value !== undefined && value !== null && value !== "")
        .join(" ");
      row.append(el("span", "rule-name", rule.name || "Ostrel rule"), el("span", "rule-facts", facts));
      list.append(row);
    }
    box.replaceChildren(list);
  }

  function renderTimeline(events) {
    const box = $("timeline-content");
    if (!box) return;
    if (!Array.isArray(events) || events.length === 0) {
      showMark("timeline-content", "—", "No events have been recorded yet.");
      return;
    }
    box.replaceChildren(
      ...events.slice(0, MAX_TIMELINE).map((entry) => {
        const item = el(itemTag(box), "timeline-event " + entry.severity);
        item.append(
          el("time", "timeline-time", formatTime(entry.at)),
          el("span", "timeline-type", entry.type),
          el("span", "timeline-message", entry.message),
        );
        return item;
      }),
    );
  }

  // ---- endpoint table and inspector ---------------------------------------------

  function scopeLabel(scope) {
    switch (scope) {
      case "all_interfaces":
        return ["All interfaces", "watch"];
      case "specific_interface":
        return ["Specific", "info"];
      case "loopback":
        return ["Loopback", "stable"];
      default:
        return [scope || "Unknown", "info"];
    }
  }

  const isListener = (endpoint) => String(endpoint.state || "").toUpperCase() === "LISTENING";
  const present = (value) => value !== undefined && value !== null && value !== "";

  function localBinding(endpoint) {
    return (endpoint.local_addr || "*") + ":" + (endpoint.local_port || 0);
  }

  function remoteBinding(endpoint) {
    if (!present(endpoint.remote_addr) && !present(endpoint.remote_port)) return "-";
    return (endpoint.remote_addr || "*") + ":" + (endpoint.remote_port || 0);
  }

  function filters() {
    return {
      query: ($("query")?.value || "").trim().toLowerCase(),
      protocol: $("protocol-filter")?.value || "all",
      state: $("state-filter")?.value || "all",
      scope: $("scope-filter")?.value || "all",
      listenersOnly: Boolean($("listeners-only")?.checked),
    };
  }

  function matches(endpoint, f) {
    const epState = String(endpoint.state || "").toUpperCase();
    if (f.listenersOnly && epState !== "LISTENING") return false;
    if (f.protocol !== "all" && String(endpoint.protocol || "").toLowerCase() !== f.protocol) return false;
    if (f.state !== "all" && epState !== f.state) return false;
    if (f.scope !== "all" && endpoint.scope !== f.scope) return false;
    if (f.query) {
      const haystack = [
        endpoint.protocol,
        endpoint.local_addr,
        endpoint.local_port,
        endpoint.remote_addr,
        endpoint.remote_port,
        endpoint.state,
        endpoint.scope,
        endpoint.pid,
        endpoint.process_name,
        endpoint.exe_path,
        endpoint.fingerprint,
      ]
        .map((value) => (value === undefined || value === null ? "" : String(value)))
        .join(" ")
        .toLowerCase();
      if (!haystack.includes(f.query)) return false;
    }
    return true;
  }

  function cell(text, mono) {
    const td = el("td", mono ? "mono" : "", text);
    td.title = String(text);
    return td;
  }

  function wideRow(text, className, columns = 7) {
    const tr = el("tr", className);
    const td = el("td", "", text);
    td.colSpan = columns;
    tr.append(td);
    return tr;
  }

  // Rebuilds the whole table; returns the visible rows by fingerprint so a caller can
  // flash one of them.
  // The search field's "change" follows its "input" when it loses focus, often to a
  // click on a row; rebuilding the table then would swallow that click, so an event
  // that leaves the filters as they were drawn does nothing.
  let drawnFilters = "";
  function onFilterEvent() {
    if (JSON.stringify(filters()) !== drawnFilters) renderRows();
  }

  function renderRows() {
    const body = $("endpoint-rows");
    const f = filters();
    drawnFilters = JSON.stringify(f);
    const matching = state.endpoints.filter((endpoint) => matches(endpoint, f));
    setText("filter-count", matching.length + " shown");
    const rowsByFingerprint = new Map();
    if (!body) return rowsByFingerprint;

    if (matching.length === 0) {
      body.replaceChildren(wideRow("No endpoints match this view.", "empty-row"));
      renderInspector(null);
      return rowsByFingerprint;
    }

    const visible = matching.slice(0, MAX_ROWS);
    if (!visible.some((endpoint) => endpoint.fingerprint === state.selectedFingerprint)) {
      state.selectedFingerprint = visible[0].fingerprint || "";
    }

    const rows = visible.map((endpoint) => {
      const tr = el("tr");
      tr.dataset.fingerprint = endpoint.fingerprint || "";
      const selected = endpoint.fingerprint === state.selectedFingerprint;
      if (selected) tr.classList.add("selected");
      // One stop for the keyboard, the selection; the arrows move it along the rows.
      tr.tabIndex = selected ? 0 : -1;
      const [label, tone] = scopeLabel(endpoint.scope);
      const scopeCell = el("td");
      scopeCell.append(el("span", "pill " + tone, label));
      tr.append(
        cell(String(endpoint.protocol || "").toUpperCase(), true),
        cell(localBinding(endpoint), true),
        cell(endpoint.state || "-", true),
        scopeCell,
        cell(present(endpoint.pid) ? endpoint.pid : "-", true),
        cell(endpoint.process_name || "unknown"),
        cell(remoteBinding(endpoint), true),
      );
      tr.addEventListener("click", () => {
        state.selectedFingerprint = endpoint.fingerprint || "";
        renderRows();
        renderInspector(endpoint);
      });
      tr.addEventListener("keydown", (event) => rowKeydown(event, visible, endpoint));
      rowsByFingerprint.set(tr.dataset.fingerprint, tr);
      return tr;
    });
    if (matching.length > MAX_ROWS) {
      rows.push(
        wideRow(
          matching.length - MAX_ROWS + " more endpoints hidden to keep the desktop view responsive. Narrow the filters to inspect them.",
          "more-row",
        ),
      );
    }
    // A rebuild (a live event, a filter) must not take the keyboard's place away.
    const rowHadFocus = body.contains(document.activeElement);
    body.replaceChildren(...rows);
    if (rowHadFocus) rowsByFingerprint.get(state.selectedFingerprint)?.focus();

    const selected = state.endpoints.find((endpoint) => endpoint.fingerprint === state.selectedFingerprint);
    renderInspector(selected || visible[0]);
    return rowsByFingerprint;
  }

  // ArrowDown and ArrowUp select the next or previous row and keep the focus on it,
  // Home and End the first and the last; the inspector follows the selection.
  function rowKeydown(event, visible, endpoint) {
    const index = visible.indexOf(endpoint);
    let next = -1;
    if (event.key === "ArrowDown") next = Math.min(index + 1, visible.length - 1);
    else if (event.key === "ArrowUp") next = Math.max(index - 1, 0);
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = visible.length - 1;
    if (next < 0) return;
    event.preventDefault();
    state.selectedFingerprint = visible[next].fingerprint || "";
    const row = renderRows().get(state.selectedFingerprint);
    if (row) row.focus();
  }

  function inspectorSentence(endpoint) {
    const who = endpoint.process_name || "unknown process";
    if (isListener(endpoint) && endpoint.scope === "all_interfaces") {
      return who + " is listening beyond loopback. Confirm whether this should be reachable from the network.";
    }
    if (endpoint.scope === "loopback") return who + " is bound to loopback only. This is typically local-machine exposure.";
    return who + " is using this local binding in the current snapshot.";
  }

  function renderInspector(endpoint) {
    const box = $("inspector");
    if (!box) return;
    if (!endpoint) {
      box.replaceChildren(
        el("p", "caption", "Inspector"),
        el("h2", "", "Select an endpoint"),
        el("p", "inspector-copy", "Endpoint details, evidence, and future safe actions appear here."),
      );
      return;
    }
    const details = el("dl", "inspector-details");
    const facts = [
      ["Protocol", String(endpoint.protocol || "").toUpperCase()],
      ["State", endpoint.state || "-"],
      ["Scope", scopeLabel(endpoint.scope)[0]],
      ["PID", present(endpoint.pid) ? endpoint.pid : "-"],
      ["Process", endpoint.process_name || "unknown"],
      ["Executable", endpoint.exe_path || "-"],
      ["Remote", remoteBinding(endpoint)],
      ["Fingerprint", endpoint.fingerprint || "-"],
    ];
    for (const [term, value] of facts) details.append(el("dt", "", term), el("dd", "", value));

    const buttons = el("div", "inspector-actions");
    const opener = (label, handler, disabled) => {
      const button = el("button", "quiet-button", label);
      button.type = "button";
      button.disabled = Boolean(disabled);
      button.addEventListener("click", handler);
      buttons.append(button);
    };
    opener("Preview block", () => openFirewallAction("block-port", endpoint));
    opener("Preview allow", () => openFirewallAction("allow-port", endpoint));
    opener("Preview remove", () => openFirewallAction("remove-rule", endpoint));
    const pid = Number(endpoint.pid);
    // PIDs up to 4 are the kernel's own; the engine refuses them anyway.
    opener("Preview terminate", () => openTermination(endpoint), !(pid > 4));

    const focused = box.contains(document.activeElement) ? document.activeElement.textContent : null;
    box.replaceChildren(
      el("p", "caption", "Inspector"),
      el("div", "inspector-binding mono", localBinding(endpoint)),
      el("p", "inspector-summary", inspectorSentence(endpoint)),
      details,
      el("p", "inspector-note", "Actions are protected. Review the endpoint identity and preview before any host change is submitted."),
      buttons,
    );
    // The same action of the new endpoint keeps the keyboard's place.
    if (focused !== null) (Array.from(buttons.children).find((button) => button.textContent === focused) || box).focus();
  }

  // ---- views ---------------------------------------------------------------------

  function navButtons() {
    return Array.from(document.querySelectorAll(".nav-link"));
  }

  function setView(view) {
    state.view = view;
    document.body.dataset.view = view;
    setText("view-label", String(view).toUpperCase());
    const [title, description] = VIEWS[view] || VIEWS.overview;
    setText("view-title", title);
    setText("view-description", description);
    // The kept record is asked for when the view is first shown, not at every load.
    if (view === "history" && !historyView.searched) searchHistory();
    for (const button of navButtons()) {
      const active = button.dataset.view === view;
      button.classList.toggle("active", active);
      if (active) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
  }

  // Where a key moves to in a list of `count` that wraps around: the two keys step back
  // and on, Home and End go to the ends; -1 for any other key.
  function wrappedMove(key, index, count, [back, on]) {
    if (key === on) return (index + 1) % count;
    if (key === back) return (index - 1 + count) % count;
    if (key === "Home") return 0;
    if (key === "End") return count - 1;
    return -1;
  }

  // Arrow keys, Home and End move the focus along the rail; only activation switches
  // the view, so a keyboard user can pass over views without loading them.
  function navKeydown(event) {
    const buttons = navButtons();
    const next = wrappedMove(event.key, buttons.indexOf(event.currentTarget), buttons.length, ["ArrowUp", "ArrowDown"]);
    if (next < 0) return;
    event.preventDefault();
    buttons[next].focus();
  }

  async function toggleRawSnapshot() {
    const block = $("raw-snapshot");
    const button = $("show-raw");
    if (!block) return;
    if (!block.hidden) {
      block.hidden = true;
      if (button) button.textContent = "View raw snapshot";
      return;
    }
    try {
      const response = await fetch(ROUTES.rawSnapshot, { cache: "no-store" });
      const data = await response.json();
      block.textContent = JSON.stringify(data, null, 2);
      block.hidden = false;
      if (button) button.textContent = "Hide raw snapshot";
    } catch (error) {
      block.textContent = messageOf(error);
      block.hidden = false;
    }
  }

  // ---- history ------------------------------------------------------------------------
  // The engine's kept record, searched with the form's filters. The engine hands out
  // only the cursor of the next older page, so the cursors of the pages seen are kept
  // for the way back to newer ones. A search starts again at the newest page.

  const HISTORY_FILTERS = ["port", "protocol", "process", "pid", "address", "scope", "type", "since", "until", "limit"];
  const HISTORY_TYPES = {
    entries: [
      ["", "Any type"],
      ["socket_opened", "Socket opened"],
      ["socket_closed", "Socket closed"],
      ["socket_state_changed", "Socket state changed"],
      ["action", "Action"],
      ["baseline", "Baseline"],
      ["compare", "Comparison"],
      ["snapshot", "Snapshot"],
      ["history", "History"],
      ["socket", "Socket record"],
    ],
    endpoints: [
      ["", "Any type"],
      ["listener", "Listener"],
      ["connection", "Connection"],
    ],
  };
  const HISTORY_TABLES = {
    entries: { route: ROUTES.history, body: "history-entry-rows", columns: 7, read: historyAnswer, row: historyEntryRow, nouns: ["record or event", "records and events"] },
    endpoints: { route: ROUTES.historyEndpoints, body: "history-endpoint-rows", columns: 9, read: sightingsAnswer, row: sightingRow, nouns: ["sighting", "sightings"] },
  };

  const historyView = {
    tab: "entries",
    searched: false,
    filters: "",
    // The cursor each page seen was asked with ("" for the newest), and the next older
    // page's cursor (null on the oldest page).
    cursors: [""],
    next: null,
    busy: false,
    // Numbers of the latest requests: an answer to an earlier one is dropped.
    tableAsked: 0,
    chartAsked: 0,
  };

  function withQuery(route, params) {
    const query = params.toString();
    return query ? route + "?" + query : route;
  }

  function sentence(text) {
    return /[.!?]$/.test(text) ? text : text + ".";
  }

  function historyFilters() {
    const form = $("history-form");
    const params = new URLSearchParams();
    for (const name of HISTORY_FILTERS) {
      const field = form?.elements.namedItem(name);
      const value = field ? String(field.value).trim() : "";
      if (value !== "") params.set(name, value);
    }
    return params;
  }

  function setHistoryStatus(text, tone) {
    setStatusLine("history-status", text, tone);
  }

  // What the page says when the engine answers with an error: a refused filter in the
  // engine's own words, which name the parameter; a history that is off or broken.
  function historyFailure(error) {
    const message = messageOf(error) || "History could not be read.";
    if (error?.status === 400) return sentence("The engine refused the search: " + message);
    if (error?.status === 503) {
      if (/^history is off\b/i.test(message)) return "History is off: this engine runs without a history store, so there is no kept record to search.";
      return sentence(/^history /i.test(message) ? upperFirst(message) : "History is unavailable: " + message);
    }
    return sentence(message);
  }

  // The field whose parameter the engine refused, marked for assistive technology and
  // the eye; every mark goes when the next search starts.
  function markRefusedField(error) {
    if (error?.status !== 400) return;
    const name = /parameter "([^"]+)"/.exec(messageOf(error))?.[1];
    const field = name && HISTORY_FILTERS.includes(name) ? $("history-form")?.elements.namedItem(name) : null;
    if (!field) return;
    field.setAttribute("aria-invalid", "true");
    field.setAttribute("aria-describedby", ["history-status", field.dataset.hint].filter(Boolean).join(" "));
  }

  function clearRefusedFields() {
    for (const field of document.querySelectorAll("#history-form [aria-invalid]")) {
      field.removeAttribute("aria-invalid");
      if (field.dataset.hint) field.setAttribute("aria-describedby", field.dataset.hint);
      else field.removeAttribute("aria-describedby");
    }
  }

  function fillHistoryTypes() {
    const select = $("history-type");
    if (!select) return;
    const chosen = select.value;
    const options = HISTORY_TYPES[historyView.tab].map(([value, label]) => {
      const option = el("option", "", label);
      option.value = value;
      return option;
    });
    select.replaceChildren(...options);
    select.value = options.some((option) => option.value === chosen) ? chosen : "";
  }

  function searchHistory() {
    clearRefusedFields();
    historyView.searched = true;
    historyView.filters = historyFilters().toString();
    historyView.cursors = [""];
    historyView.next = null;
    loadHistoryTable();
    loadHistoryChart();
  }

  function historyPage(step) {
    if (historyView.busy) return;
    if (step > 0 && historyView.next) historyView.cursors.push(historyView.next);
    else if (step < 0 && historyView.cursors.length > 1) historyView.cursors.pop();
    else return;
    loadHistoryTable();
  }

  // Newer is there past the newest page, Older while the engine has a next cursor. A
  // button that turns disabled under the keyboard hands the focus to the other one, or
  // to the table, so that it is never lost to the page's body.
  function renderHistoryPager() {
    const newer = $("history-newer");
    const older = $("history-older");
    const focused = document.activeElement;
    if (newer) newer.disabled = historyView.cursors.length <= 1;
    if (older) older.disabled = !historyView.next;
    setText("history-page", "Page " + historyView.cursors.length);
    if ((focused === newer || focused === older) && focused.disabled) {
      const other = focused === newer ? older : newer;
      (other && !other.disabled ? other : $("history-" + historyView.tab + "-frame"))?.focus();
    }
  }

  async function loadHistoryTable() {
    const table = HISTORY_TABLES[historyView.tab];
    const asked = ++historyView.tableAsked;
    const params = new URLSearchParams(historyView.filters);
    const cursor = historyView.cursors[historyView.cursors.length - 1];
    if (cursor) params.set("cursor", cursor);
    historyView.busy = true;
    setHistoryStatus("Searching the kept record...", "pending");
    try {
      const response = await fetch(withQuery(table.route, params), { cache: "no-store" });
      const answer = table.read(await parseOrFail(response, "History could not be read."));
      if (asked !== historyView.tableAsked) return;
      historyView.next = answer.next;
      renderHistoryRows(table, answer.rows);
      const [one, many] = table.nouns;
      const found = answer.rows.length === 1 ? "1 " + one : formatCount(answer.rows.length) + " " + many;
      setText("history-count", found + " shown");
      setHistoryStatus(found + ", newest first" + (answer.next ? "; older ones are on the next page." : "."), "ready");
    } catch (error) {
      if (asked !== historyView.tableAsked) return;
      historyView.next = null;
      renderHistoryRows(table, null);
      setText("history-count", "0 shown");
      setHistoryStatus(historyFailure(error), error?.status === 400 ? "error" : "warning");
      markRefusedField(error);
    } finally {
      if (asked === historyView.tableAsked) {
        historyView.busy = false;
        renderHistoryPager();
      }
    }
  }

  // rows null: the search failed, and the status line says why.
  function renderHistoryRows(table, rows) {
    const body = $(table.body);
    if (!body) return;
    if (!rows || rows.length === 0) {
      const text = rows ? "Nothing kept matches this search." : "No results to show.";
      body.replaceChildren(wideRow(text, "empty-row", table.columns));
      return;
    }
    body.replaceChildren(...rows.map(table.row));
  }

  // A connection's two ends; a listener, whose peer has no port, only its own.
  function socketEnds(socket) {
    return localBinding(socket) + (Number(socket.remote_port) > 0 ? " → " + remoteBinding(socket) : "");
  }

  function historyEntryRow(entry) {
    const tr = el("tr");
    const socket = entry.socket;
    const owner = socket ? (socket.process_name || "unknown") + (present(socket.pid) ? " (" + socket.pid + ")" : "") : "-";
    tr.append(
      cell(formatDateTime(entry.at), true),
      cell(entry.kind),
      cell(entry.type, true),
      cell(entry.severity || "-"),
      cell(entry.message || "-"),
      cell(socket ? String(socket.protocol || "").toUpperCase() + " " + socketEnds(socket) : "-", true),
      cell(owner),
    );
    return tr;
  }

  function sightingRow(seen) {
    const tr = el("tr");
    const [label, tone] = scopeLabel(seen.scope);
    const scopeCell = el("td");
    scopeCell.append(el("span", "pill " + tone, label));
    const owners = seen.owners.map((owner) => (owner.name || "unknown") + (present(owner.pid) ? " (" + owner.pid + ")" : "")).join(", ");
    tr.append(
      cell(formatDateTime(seen.firstSeen), true),
      cell(formatDateTime(seen.lastSeen), true),
      cell(String(seen.protocol || "").toUpperCase(), true),
      cell((seen.localAddress || "*") + ":" + (seen.localPort || 0), true),
      cell(Number(seen.remotePort) > 0 ? (seen.remoteAddress || "*") + ":" + seen.remotePort : "-", true),
      cell(seen.state || "-", true),
      scopeCell,
      cell(owners || "unknown"),
      cell(seen.open ? "Open" : "Closed"),
    );
    return tr;
  }

  function selectHistoryTab(tab, focus) {
    if (!HISTORY_TABLES[tab]) return;
    historyView.tab = tab;
    for (const button of document.querySelectorAll("[data-history-tab]")) {
      const chosen = button.dataset.historyTab === tab;
      button.setAttribute("aria-selected", String(chosen));
      button.tabIndex = chosen ? 0 : -1;
      const panel = $(button.getAttribute("aria-controls"));
      if (panel) panel.hidden = !chosen;
      if (chosen && focus) button.focus();
    }
    // The type filter means another thing for each table.
    fillHistoryTypes();
    searchHistory();
  }

  // The tabs are one stop: the arrows, Home and End choose among them.
  function historyTabKeydown(event) {
    const tabs = Object.keys(HISTORY_TABLES);
    const next = wrappedMove(event.key, tabs.indexOf(event.currentTarget.dataset.historyTab), tabs.length, ["ArrowLeft", "ArrowRight"]);
    if (next < 0) return;
    event.preventDefault();
    selectHistoryTab(tabs[next], true);
  }

  function onHistorySubmit(event) {
    event.preventDefault();
    searchHistory();
  }

  function clearHistoryFilters() {
    $("history-form")?.reset();
    fillHistoryTypes();
    searchHistory();
  }

  // ---- the chart of listeners by reach ------------------------------------------------
  // Drawn here as SVG from the engine's points: one line per reach over the range asked,
  // the counts on the left, the times below. Every text goes in as text.

  const SVG_NS = "http://www.w3.org/2000/svg";
  // Margins around the plot; the width is the chart box's own, so that a unit of the
  // drawing is a pixel and its labels keep the page's type size.
  const CHART = { height: 240, left: 46, right: 18, top: 16, bottom: 34, fallbackWidth: 960 };
  const REACH = [
    ["all", "all interfaces", "reach-all"],
    ["specific", "one interface", "reach-specific"],
    ["loopback", "loopback", "reach-loopback"],
  ];

  function svgEl(tag, attributes, text) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  // A step of 1, 2 or 5 times a power of ten that splits 0..top into at most four.
  function countStep(top) {
    const rough = Math.max(top / 4, 1);
    const power = 10 ** Math.floor(Math.log10(rough));
    return [1, 2, 5, 10].map((m) => m * power).find((step) => step >= rough);
  }

  function chartTime(at, span) {
    const date = new Date(at);
    if (span <= 12 * 3600 * 1000) return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
    return date.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  }

  async function loadHistoryChart() {
    const asked = ++historyView.chartAsked;
    const filters = new URLSearchParams(historyView.filters);
    const params = new URLSearchParams();
    for (const name of ["since", "until"]) if (filters.has(name)) params.set(name, filters.get(name));
    try {
      const response = await fetch(withQuery(ROUTES.historyListeners, params), { cache: "no-store" });
      const answer = listenersAnswer(await parseOrFail(response, "The chart could not be read."));
      if (asked === historyView.chartAsked) renderListenerChart(answer);
    } catch (error) {
      if (asked !== historyView.chartAsked) return;
      setText("history-chart-range", "-");
      showMark("history-chart", "!", historyFailure(error));
    }
  }

  function renderListenerChart(answer) {
    const box = $("history-chart");
    if (!box) return;
    const points = answer.points;
    const first = points.length ? points[0].at : NaN;
    const last = points.length ? points[points.length - 1].at : NaN;
    const from = Math.min(...[answer.since, first].filter(Number.isFinite));
    const to = Math.max(...[answer.until, last].filter(Number.isFinite));
    const span = Number.isFinite(from) && Number.isFinite(to) ? Math.max(to - from, 1) : 1;
    setText("history-chart-range", Number.isFinite(from) && Number.isFinite(to) ? formatDateTime(from) + " – " + formatDateTime(to) : "-");
    if (points.length === 0) {
      showMark("history-chart", "—", "No captures were kept in this range.");
      return;
    }

    const { height, left, right, top, bottom } = CHART;
    const width = Math.round(box.clientWidth) || CHART.fallbackWidth;
    const plotWidth = width - left - right;
    const plotHeight = height - top - bottom;
    const most = Math.max(1, ...points.map((p) => Math.max(p.all, p.specific, p.loopback)));
    const step = countStep(most);
    const ceiling = Math.ceil(most / step) * step;
    const x = (at) => (left + ((at - from) / span) * plotWidth).toFixed(1);
    const y = (value) => (top + plotHeight - (value / ceiling) * plotHeight).toFixed(1);

    const newest = points[points.length - 1];
    const peak = (key) => Math.max(...points.map((p) => p[key]));
    const describe = (pick) => REACH.map(([key, label]) => formatCount(pick(key)) + " on " + label).join(", ");
    const chart = svgEl("svg", {
      class: "listener-chart",
      viewBox: `0 0 ${width} ${height}`,
      role: "img",
      "aria-labelledby": "history-chart-title history-chart-desc",
    });
    chart.append(
      svgEl("title", { id: "history-chart-title" }, "Listeners by reach over time"),
      svgEl(
        "desc",
        { id: "history-chart-desc" },
        `${plural(points.length, "capture")} from ${formatDateTime(from)} to ${formatDateTime(to)}. ` +
          `Latest: ${describe((key) => newest[key])}. Most at once: ${describe(peak)}.`,
      ),
    );

    const grid = svgEl("g", { class: "chart-grid", "aria-hidden": "true" });
    for (let value = 0; value <= ceiling; value += step) {
      grid.append(
        svgEl("line", { x1: left, x2: width - right, y1: y(value), y2: y(value) }),
        svgEl("text", { class: "chart-label", x: left - 8, y: y(value), "text-anchor": "end", "dominant-baseline": "middle" }, formatCount(value)),
      );
    }
    for (const [at, anchor] of [
      [from, "start"],
      [from + span / 2, "middle"],
      [from + span, "end"],
    ]) {
      grid.append(svgEl("text", { class: "chart-label", x: x(at), y: height - 10, "text-anchor": anchor }, chartTime(at, span)));
    }
    chart.append(grid);

    for (const [key, , className] of REACH) {
      const d = points.map((p, i) => (i === 0 ? "M" : "L") + x(p.at) + " " + y(p[key])).join(" ");
      chart.append(
        svgEl("path", { class: "chart-line " + className, "data-reach": key, "data-points": points.length, d }),
        svgEl("circle", { class: "chart-end " + className, cx: x(newest.at), cy: y(newest[key]), r: 3.5 }),
      );
    }
    box.replaceChildren(chart);
  }

  // ---- live events ------------------------------------------------------------------

  function subscribeEvents() {
    if (typeof window.EventSource !== "function") {
      setText("event-stream-state", "UNAVAILABLE");
      return;
    }
    const source = new EventSource(ROUTES.events);
    source.addEventListener("open", () => setText("event-stream-state", "CONNECTED"));
    source.addEventListener("error", () => setText("event-stream-state", "RECONNECTING"));
    for (const type of LIVE_EVENT_TYPES) {
      source.addEventListener(type, (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch {
          return;
        }
        const entry = eventFrame(data);
        if (!entry) return;
        state.events.unshift(entry);
        state.events.length = Math.min(state.events.length, MAX_EVENTS);
        renderTimeline(state.events);
        flash(entry.fingerprint, entry.message);
      });
    }
    // The engine could not queue every event for this stream: the page may have missed
    // changes, so it loads afresh and says why.
    source.addEventListener(DROPPED_EVENT_TYPE, async (message) => {
      let count = 0;
      try {
        count = Number(JSON.parse(message.data).count) || 0;
      } catch {
        // the count only words the message
      }
      // After a load already under way, whose answers may predate the loss.
      await lastRefresh;
      await refresh();
      state.events.unshift({
        at: new Date().toISOString(),
        type: DROPPED_EVENT_TYPE,
        severity: "medium",
        message: plural(count, "live event") + " did not reach this page; the snapshot was reloaded.",
        fingerprint: "",
      });
      state.events.length = Math.min(state.events.length, MAX_EVENTS);
      renderTimeline(state.events);
    });
  }

  function flash(fingerprint, announcement) {
    if (!fingerprint || !state.endpoints.some((endpoint) => endpoint.fingerprint === fingerprint)) return;
    state.selectedFingerprint = fingerprint;
    const row = renderRows().get(fingerprint);
    if (!row) return;
    // Told, not only shown: the live region is read out politely.
    setText("live-announcer", announcement);
    row.classList.add("event-flash");
    setTimeout(() => row.classList.remove("event-flash"), FLASH_MS);
  }

  // ---- load and the stopped state ------------------------------------------------------

  async function load() {
    const refreshButton = $("refresh");
    if (refreshButton) refreshButton.disabled = true;
    setText("freshness", "Collecting");
    setServiceState("Checking", "warning", "Contacting " + HOST.engineAddress);
    try {
      // A page the engine served has nobody in between to answer for a stopped engine.
      const healthResponse = await fetch(ROUTES.health, { cache: "no-store" }).catch(() => {
        throw new Error("Ostrel service is not reachable.");
      });
      if (!healthResponse.ok) throw new Error("Ostrel service is not running.");
      let health;
      try {
        health = healthAnswer(await healthResponse.json());
      } catch {
        throw new Error("Unexpected service response.");
      }
      if (!health || health.name !== "Ostrel" || health.status !== "ok") throw new Error("Unexpected service response.");
      const summaryResponse = await fetch(ROUTES.summary, { cache: "no-store" });
      if (!summaryResponse.ok) throw new Error("Snapshot could not be loaded.");
      render(summaryAnswer(await summaryResponse.json()), health);
      await loadSupportingData();
    } finally {
      if (refreshButton) refreshButton.disabled = false;
    }
  }

  // The latest refresh, so that one can wait for another to end before it starts.
  let lastRefresh = Promise.resolve();

  function refresh() {
    lastRefresh = (async () => {
      try {
        await load();
      } catch (error) {
        renderError(error);
      }
    })();
    return lastRefresh;
  }

  function renderError(error) {
    const message = messageOf(error);
    setServiceState("Service missing", "error", message);
    setText("freshness", "Stopped");
    setText("collection-state", "STOPPED");
    setText("snapshot-meta", "Start or install the Ostrel background service, then refresh this window.");
    setText("posture", "Service unavailable");
    setText("posture-detail", HOST.stoppedDetail);
    for (const id of [
      "endpoint-count",
      "listener-count",
      "exposed-count",
      "attributed-count",
      "scope-all",
      "scope-specific",
      "scope-loopback",
      "scope-unattributed",
      "collector",
      "duration",
      "slowest-stage",
      "host-platform",
    ]) {
      setText(id, "-");
    }
    state.endpoints = [];
    state.selectedFingerprint = "";
    if (ROUTES.status) state.serviceStatus = { installed: false, state: "unavailable", mode: "", account: "", privileged: false, error: message };
    renderFindings([{ title: "Background service unavailable", detail: message, tone: "error" }]);
    renderRows();
    showMark("drift-content", "!", "Drift unavailable while the service is stopped.");
    showMark("firewall-content", "!", "Firewall inventory unavailable while the service is stopped.");
    showMark("timeline-content", "!", "Timeline unavailable while the service is stopped.");
    renderServiceStatus(state.serviceStatus);
  }

  // ---- protected actions ------------------------------------------------------------------

  function firewallBody(endpoint) {
    return {
      protocol: String(endpoint.protocol || "").toUpperCase(),
      port: Number(endpoint.local_port),
      direction: "Inbound",
      confirm: false,
      dryRun: true,
    };
  }

  function openFirewallAction(name, endpoint) {
    const label = name.replace("-port", "").replace("-rule", "");
    const detail =
      String(endpoint.protocol || "").toUpperCase() + "/" + endpoint.local_port + " owned by " + (endpoint.process_name || "unknown process") + ".";
    openAction({ action: name, body: firewallBody(endpoint) }, "Preview " + label + " firewall rule", detail);
  }

  function openTermination(endpoint) {
    const body = { pid: Number(endpoint.pid), fingerprint: endpoint.fingerprint, confirm: false, dryRun: true };
    const detail =
      "This will terminate PID " +
      endpoint.pid +
      " if its endpoint identity is still an exact match when you apply the action. " +
      (endpoint.process_name
        ? "The process owner is attributed."
        : "Ostrel could not attribute this endpoint; the operating system may deny termination without elevated permissions.");
    openAction({ action: "kill-process", body, endpoint }, "Review process termination", detail);
  }

  function openCleanup() {
    openAction(
      { action: "remove-all-rules", body: { confirm: false, dryRun: true } },
      "Preview firewall cleanup",
      "This will target Ostrel-owned firewall rules only. Existing unrelated host rules must remain untouched.",
    );
  }

  function setActionStatus(text, tone) {
    setStatusLine("action-status", text, tone);
  }

  function actionFacts(action) {
    if (action.action === "kill-process") {
      const endpoint = action.endpoint || {};
      return [
        ["Process", endpoint.process_name || "Unknown owner"],
        ["PID", present(endpoint.pid) ? endpoint.pid : "-"],
        ["Binding", present(endpoint.local_addr) && present(endpoint.local_port) ? endpoint.local_addr + ":" + endpoint.local_port : "-"],
        ["State", endpoint.state || "-"],
        ["Identity", action.body.fingerprint ? "Fingerprint locked" : "Missing fingerprint"],
      ];
    }
    const body = action.body;
    const target = present(body.protocol) && present(body.port) ? body.protocol + "/" + body.port : "Ostrel-owned rules";
    return [
      ["Action", actionLabel(action.action)],
      ["Target", target],
    ];
  }

  function openAction(action, title, detail) {
    state.action = action;
    const termination = action.action === "kill-process";
    setText("action-title", title);
    setText("action-detail", detail);

    const facts = $("action-facts");
    if (facts) {
      const list = actionFacts(action).flatMap(([term, value]) => [el("dt", "", term), el("dd", "", value)]);
      if (facts.tagName === "DL") facts.replaceChildren(...list);
      else {
        const dl = el("dl");
        dl.append(...list);
        facts.replaceChildren(dl);
      }
    }

    const risk = $("action-risk");
    if (risk) {
      risk.hidden = !termination;
      risk.textContent = termination
        ? engineKnownUnprivileged()
          ? "High impact: the current engine is not elevated. The preview can pass, but Windows may deny termination until the installed service is running."
          : "High impact: the selected process will be terminated immediately."
        : "";
    }

    setText("action-confirm-copy", termination ? "I understand this will terminate PID " + action.endpoint.pid + "." : "I understand this changes the host.");
    const submit = $("action-submit");
    if (submit) {
      submit.textContent = termination ? "Terminate process" : "Apply action";
      submit.disabled = false;
    }
    setActionStatus("Preparing a dry-run preview...", "pending");
    setText("action-preview", JSON.stringify(action.body, null, 2));
    const confirm = $("action-confirm");
    if (confirm) confirm.checked = false;

    const dialog = $("action-dialog");
    if (dialog && !dialog.open) dialogOpener = document.activeElement;
    if (dialog && typeof dialog.showModal === "function") {
      if (!dialog.open) dialog.showModal();
    } else if (dialog) {
      dialog.setAttribute("open", "");
    }
    previewAction();
  }

  async function previewAction() {
    const action = state.action;
    if (!action) return;
    const submit = $("action-submit");
    if (submit) submit.disabled = true;
    setActionStatus("Checking the current endpoint identity...", "pending");
    setText("action-preview", "Requesting dry-run preview...");
    try {
      const response = await post(ROUTES.action + action.action, action.body);
      const data = await parseOrFail(response, "Preview failed.");
      if (state.action !== action) return;
      setActionStatus(
        actionAnswer(data).status === "ready"
          ? "Preview passed. The action is ready for explicit confirmation."
          : "Preview passed. No host change has been made.",
        "ready",
      );
      setText("action-preview", JSON.stringify(data, null, 2));
      if (submit) submit.disabled = false;
    } catch (error) {
      if (state.action !== action) return;
      const message = messageOf(error);
      setActionStatus("Preview blocked: " + message, "error");
      setText("action-preview", message);
      if (submit) submit.disabled = true;
    }
  }

  function actionErrorMessage(error) {
    const message = messageOf(error) || "The action could not be completed.";
    const lower = message.toLowerCase();
    if (lower.includes("access is denied") || lower.includes("openprocess")) {
      return engineKnownUnprivileged()
        ? "Windows denied access because the current engine is not elevated. Start the installed Ostrel service, then retry."
        : "Windows denied access to this process. It may be protected or owned by a stronger security boundary.";
    }
    return message;
  }

  function recordAction(name, message, ok) {
    const entry = { action: name, message, ok, at: new Date().toISOString() };
    state.actionHistory.unshift(entry);
    state.actionHistory.length = Math.min(state.actionHistory.length, MAX_HISTORY);
    renderActionHistory();
    return entry;
  }

  function renderActionHistory() {
    setText("action-history-count", formatCount(state.actionHistory.length));
    const box = $("action-history-list");
    if (!box) return;
    if (state.actionHistory.length === 0) {
      showMark("action-history-list", "—", "No protected actions have been submitted.");
      return;
    }
    box.replaceChildren(
      ...state.actionHistory.map((entry) => {
        const item = el(itemTag(box), "action-history-item " + (entry.ok ? "success" : "failure"));
        item.append(
          el("span", "history-marker", entry.ok ? "OK" : "ERR"),
          el("strong", "history-action", actionLabel(entry.action)),
          el("span", "history-message", entry.message),
          el("time", "history-time", formatTime(entry.at)),
        );
        return item;
      }),
    );
  }

  // What had the focus when the dialog opened gets it back when it closes, however it
  // closes; when a reload has replaced that control, its like in the new inspector.
  let dialogOpener = null;
  function returnFocus() {
    const opener = dialogOpener;
    dialogOpener = null;
    if (opener) focusLike(opener);
  }

  function focusLike(control) {
    if (control.isConnected) return control.focus();
    const label = control.textContent;
    const same = Array.from(document.querySelectorAll("#inspector button")).find((button) => button.textContent === label);
    (same || $("inspector"))?.focus();
  }

  // Tab and Shift+Tab go round the open dialog's controls instead of leaving it for
  // the browser's own.
  function trapFocus(event) {
    if (event.key !== "Tab") return;
    const dialog = event.currentTarget;
    const stops = Array.from(dialog.querySelectorAll("button, input, summary, [tabindex]:not([tabindex='-1'])")).filter(
      (node) => !node.disabled && node.getClientRects().length > 0,
    );
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  function closeDialog() {
    const dialog = $("action-dialog");
    if (!dialog) return;
    if (typeof dialog.close === "function") dialog.close();
    else dialog.removeAttribute("open");
  }

  async function applyAction() {
    const action = state.action;
    if (!action) return;
    const submit = $("action-submit");
    if (submit) submit.disabled = true;
    const body = { ...action.body, confirm: true, dryRun: false };
    let data = null;
    try {
      const response = await post(ROUTES.action + action.action, body);
      data = await parseOrFail(response, "Action failed.");
    } catch (error) {
      const text = actionErrorMessage(error);
      const answer = error && error.data ? error.data : data;
      const message = text || (answer && (answer.error || answer.message)) || "Action failed.";
      recordAction(action.action, message, false);
      setActionStatus("Action blocked: " + text, "error");
      setText("action-detail", text);
      if (submit) submit.disabled = false;
      return;
    }
    // The host has changed by now: a reload that fails afterwards must not turn the
    // entry into a failure, or invite applying the same action a second time.
    const answer = actionAnswer(data);
    const message = answer.message || answer.status || answer.action || "Action completed.";
    const entry = recordAction(action.action, message, true);
    setActionStatus(answer.status === "terminated" ? "Process terminated." : "Action applied.", "ready");
    const opener = dialogOpener;
    closeDialog();
    try {
      await load();
      // The reload rebuilt the inspector under the focus.
      if (opener && document.activeElement === document.body) focusLike(opener);
    } catch (error) {
      entry.message = message + " (refresh failed: " + (messageOf(error) || "no reason given") + ")";
      renderActionHistory();
      renderError(error);
    }
  }

  function onActionSubmit(event) {
    // Only the submit button applies; the form's other buttons (Cancel, ×) close the
    // dialog through the form's own dialog method and send nothing.
    if (event.submitter !== $("action-submit")) return;
    event.preventDefault();
    if (!$("action-confirm")?.checked) return;
    applyAction();
  }

  // ---- engine and baseline commands ---------------------------------------------------------

  async function controlService(operation, button) {
    if (button) button.disabled = true;
    setControlStatus(upperFirst(operation) + "ing engine...", "pending");
    try {
      const response = await post(ROUTES.control + operation, "{}");
      const answer = controlAnswer(await parseOrFail(response, operation + " failed."));
      if (answer.service) state.serviceStatus = answer.service;
      renderServiceStatus(state.serviceStatus);
      await load();
    } catch (error) {
      renderServiceStatus(state.serviceStatus);
      setControlStatus(messageOf(error), "error");
    } finally {
      if (button) button.disabled = false;
    }
  }

  async function saveBaseline() {
    const button = $("save-baseline");
    if (button) button.disabled = true;
    try {
      const response = await post(ROUTES.baseline, "{}");
      await parseOrFail(response, "Baseline could not be saved.");
      await loadSupportingData();
    } catch (error) {
      showMark("drift-content", "!", messageOf(error));
    } finally {
      if (button) button.disabled = false;
    }
  }

  async function refreshRules() {
    const button = $("refresh-rules");
    if (button) button.disabled = true;
    try {
      const response = await fetch(ROUTES.rules, { cache: "no-store" });
      state.rules = response.ok ? rulesAnswer(await response.json()) : null;
      renderRules(state.rules);
    } catch {
      renderRules(null);
    } finally {
      if (button) button.disabled = false;
    }
  }

  // ---- start ----------------------------------------------------------------------------------

  function on(id, type, handler) {
    const node = $(id);
    if (node) node.addEventListener(type, handler);
  }

  function resetFilters() {
    if ($("query")) $("query").value = "";
    for (const id of ["protocol-filter", "state-filter", "scope-filter"]) if ($(id)) $(id).value = "all";
    if ($("listeners-only")) $("listeners-only").checked = true;
    renderRows();
  }

  function registerHandlers() {
    on("refresh", "click", refresh);
    for (const button of navButtons()) {
      button.addEventListener("click", () => setView(button.dataset.view));
      button.addEventListener("keydown", navKeydown);
    }
    on("show-raw", "click", toggleRawSnapshot);
    on("run-analysis", "click", runAnalysis);
    for (const id of ["query", "protocol-filter", "state-filter", "scope-filter", "listeners-only"]) {
      on(id, "input", onFilterEvent);
      on(id, "change", onFilterEvent);
    }
    on("clear-filters", "click", resetFilters);
    on("save-baseline", "click", saveBaseline);
    on("refresh-rules", "click", refreshRules);
    on("remove-all-rules", "click", openCleanup);
    for (const operation of ["start", "restart", "repair"]) {
      const button = $("service-" + operation);
      if (button && ROUTES.control) button.addEventListener("click", () => controlService(operation, button));
    }
    on("history-form", "submit", onHistorySubmit);
    on("history-clear", "click", clearHistoryFilters);
    on("history-newer", "click", () => historyPage(-1));
    on("history-older", "click", () => historyPage(1));
    for (const tab of document.querySelectorAll("[data-history-tab]")) {
      tab.addEventListener("click", () => selectHistoryTab(tab.dataset.historyTab));
      tab.addEventListener("keydown", historyTabKeydown);
    }
    on("action-form", "submit", onActionSubmit);
    on("action-dialog", "close", returnFocus);
    on("action-dialog", "keydown", trapFocus);
  }

  registerHandlers();
  for (const node of document.querySelectorAll(".version-kind")) node.textContent = HOST.kind;
  if (!ROUTES.control) renderDesktopOnlyControls();
  fillHistoryTypes();
  refresh();
  setView("overview");
  renderActionHistory();
  subscribeEvents();
})();
