// Each answer of a route, and each frame of the event stream, passes through its
// reader here once, where it arrives; the rest of the page reads only the shapes
// these return. The engine's own routes spell their keys as the engine's records do
// (PascalCase for analysis and drift, snake_case for sockets), and an answer may
// come with the other casing of a key, so where a key has two spellings both are
// read here and nowhere else.

// The object itself, or an empty record for anything that is not an object.
import { wireText } from "./wording.js";

const record = (value) => (value && typeof value === "object" ? value : {});

// /service/health: null unless the answer is an object at all.
export function healthAnswer(data) {
  if (!data || typeof data !== "object") return null;
  return { name: data.name, status: data.status, addr: data.addr };
}

// /service/snapshot-summary: the desktop program's summary, with its lists always
// lists. Endpoints keep the engine's snake_case keys.
export function summaryAnswer(data) {
  const s = record(data);
  return { ...s, endpoints: Array.isArray(s.endpoints) ? s.endpoints : [], findings: Array.isArray(s.findings) ? s.findings : [] };
}

// /service/status, and the "service" of a start, restart or repair answer.
export function serviceStatusAnswer(data) {
  if (!data) return null;
  const s = record(data);
  return { installed: s.installed, state: s.state, mode: s.mode, account: s.account, privileged: s.privileged, error: s.error };
}

export function controlAnswer(data) {
  return { service: serviceStatusAnswer(record(data).service) };
}

// /service/metrics: the sample history, or null without one.
export function metricsAnswer(data) {
  const history = record(data).history;
  return { history: Array.isArray(history) ? history : null };
}

// /service/rules: the rule list (null when the host has no inventory), each rule
// with the five fields the page shows.
export function rulesAnswer(data) {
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
  const title = wireText(f.Summary || f.summary) || (f.Protocol || "Endpoint") + "/" + (f.Port || "?") + " requires review";
  const parts = [];
  if (f.Recommendation) parts.push(f.Recommendation);
  if (f.ProcessName) parts.push("Owner: " + f.ProcessName + ".");
  let tone = "info";
  if (severity === "critical" || severity === "high") tone = "error";
  else if (severity === "medium") tone = "watch";
  return { title, detail: parts.join(" "), tone };
}

// /service/nai: its findings, translated.
export function naiAnswer(data) {
  const findings = record(data).findings;
  return { findings: Array.isArray(findings) ? findings.map(naiFinding) : [] };
}

// /service/compare: the baseline changes, or null when there is no comparison.
export function compareAnswer(data) {
  const r = record(data);
  const changes = r.Changes;
  if (!Array.isArray(changes)) return { changes: null, baselineAt: null };
  return {
    changes: changes.map((item) => {
      const c = record(item);
      return { change: c.Change, protocol: c.Protocol, port: c.Port, processName: c.ProcessName, localAddress: c.LocalAddress, pid: c.Pid ?? c.PID };
    }),
    baselineAt: typeof r.BaselineUtc === "string" ? r.BaselineUtc : null,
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
export function timelineAnswer(data) {
  const events = record(data).events;
  return { events: Array.isArray(events) ? events.map(timelineEntry) : null };
}

// A frame of /service/events: its parsed data as a timeline line, or null when the
// data is not an object.
export function eventFrame(data) {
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
export function historyAnswer(data) {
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
export function sightingsAnswer(data) {
  const h = record(data);
  return { rows: Array.isArray(h.endpoints) ? h.endpoints.map(sighting) : [], next: cursorOf(h.nextCursor) };
}

// /service/history/listeners: the points oldest first, each with its listeners by
// reach; a point without a readable time cannot be placed and is left out.
export function listenersAnswer(data) {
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
export function actionAnswer(data) {
  const a = record(data);
  return { status: a.status, message: a.message, action: a.action };
}

