// The Timeline view: the engine's records as the last load found them, with the live
// lines on top, filtered by kind and severity, and older records paged in from the
// engine's history on request.
import { historyAnswer } from "./answers.js";
import { summariseRecords } from "./burst.js";
import { $, el, itemTag, setText, showMark } from "./dom.js";
import { getAnswer } from "./fetch.js";
import { formatDateTime, messageOf, socketEnds } from "./format.js";
import { ROUTES } from "./hosts.js";
import { MAX_EVENTS, MAX_TIMELINE } from "./limits.js";

const KINDS = {
  socket: new Set(["socket", "socket_opened", "socket_closed", "socket_state_changed", "burst"]),
  baseline: new Set(["baseline", "compare"]),
  action: new Set(["action"]),
};
const kindOf = (type) => Object.keys(KINDS).find((kind) => KINDS[kind].has(type)) || "engine";
const severityOf = (severity) => {
  const s = String(severity || "info").toLowerCase();
  return s === "critical" ? "high" : s;
};

const timeline = {
  lines: [],
  older: [],
  // The history's cursor of the next older page; "" before the first, null at the end.
  cursor: "",
  busy: false,
};

export function noteLine(message, type) {
  return { at: new Date().toISOString(), type, severity: "medium", message, fingerprint: "" };
}

// A load's records replace what the page had of their time; what the page had from
// before the oldest of them (the engine keeps only its newest records, and a burst
// outruns them) stays below them. Older pages are asked afresh.
export function setTimelineLines(lines) {
  const records = Array.isArray(lines) ? summariseRecords(lines) : [];
  const oldest = Math.min(...records.map((line) => Date.parse(line.at)).filter(Number.isFinite));
  const before = timeline.lines.filter((line) => Date.parse(line.at) < oldest);
  timeline.lines = [...records, ...before].slice(0, MAX_EVENTS);
  timeline.older = [];
  timeline.cursor = "";
  renderTimeline();
}

// New lines on top; `drop` names earlier lines they take the place of.
export function addTimelineLines(lines, drop = null) {
  if (lines.length === 0 && !drop?.size) return;
  const kept = drop?.size ? timeline.lines.filter((line) => !drop.has(line)) : timeline.lines;
  timeline.lines = [...lines, ...kept].slice(0, MAX_EVENTS);
  renderTimeline();
}

export function timelineUnavailable(text) {
  timeline.lines = [];
  showMark("timeline-content", "!", text);
}

function shown() {
  const kind = $("timeline-type")?.value || "all";
  const severity = $("timeline-severity")?.value || "all";
  return [...timeline.lines, ...timeline.older].filter(
    (line) => (kind === "all" || kindOf(line.type) === kind) && (severity === "all" || severityOf(line.severity) === severity),
  );
}

export function renderTimeline() {
  const box = $("timeline-content");
  if (!box) return;
  const lines = shown();
  setText("timeline-count", lines.length + " shown");
  if (lines.length === 0) {
    const any = timeline.lines.length + timeline.older.length > 0;
    showMark("timeline-content", "—", any ? "No records of this kind and severity; change the filters to see the others." : "No events have been recorded yet.");
    return;
  }
  box.replaceChildren(
    ...lines.slice(0, MAX_TIMELINE).map((entry) => {
      const item = el(itemTag(box), "timeline-event " + severityOf(entry.severity));
      item.append(
        el("time", "timeline-time", formatDateTime(entry.at)),
        el("span", "timeline-type", entry.type),
        el("span", "timeline-message", entry.message),
      );
      return item;
    }),
  );
}

function historyLine(row) {
  return {
    at: row.at,
    type: row.type,
    severity: row.severity || "info",
    message: row.message || (row.socket ? row.type + " " + String(row.socket.protocol || "").toUpperCase() + " " + socketEnds(row.socket) : row.type),
    fingerprint: "",
  };
}

// The next older page of the engine's history, before the oldest line shown.
export async function loadOlder() {
  if (timeline.busy || timeline.cursor === null || !ROUTES.history) return;
  const button = $("timeline-older");
  timeline.busy = true;
  if (button) button.disabled = true;
  setText("timeline-status", "Reading older records...");
  try {
    const params = new URLSearchParams({ limit: "100" });
    if (timeline.cursor) params.set("cursor", timeline.cursor);
    else {
      const oldest = [...timeline.lines].reverse().find((line) => line.at);
      if (oldest) params.set("until", new Date(oldest.at).toISOString());
    }
    const answer = historyAnswer(await getAnswer(ROUTES.history + "?" + params, "Older records could not be read."));
    timeline.older.push(...summariseRecords(answer.rows.map(historyLine)));
    timeline.cursor = answer.next;
    setText("timeline-status", answer.next === null ? "These are the oldest records kept." : answer.rows.length + " older records added.");
    renderTimeline();
  } catch (error) {
    setText("timeline-status", messageOf(error));
  } finally {
    timeline.busy = false;
    if (button) button.disabled = timeline.cursor === null;
  }
}
