// The live event stream. Events are gathered and applied to the page's model in
// batches, at most a few times a second however fast they come, so that a burst of
// thousands of sockets costs a few renders; a burst is summarised in the timeline. A
// stream that lost events makes the page load afresh once the burst is over, not once
// per loss. The page watches the stream itself: when it fails, a health check says
// within moments whether the engine is gone, the page shows it as disconnected with
// its data marked stale, and it reconnects by itself, loading afresh when it is back.
import { eventFrame } from "./answers.js";
import { announceListeners } from "./announce.js";
import { createRuns } from "./burst.js";
import { setText } from "./dom.js";
import { plural } from "./format.js";
import { ROUTES } from "./hosts.js";
import { refresh, refreshUnderWay } from "./load.js";
import { applyEvents, isExposedListener } from "./model.js";
import { markDisconnected, renderLiveFigures } from "./overview.js";
import { state } from "./state.js";
import { flashRows, renderLive } from "./table.js";
import { addTimelineLines, noteLine } from "./timeline.js";

const LIVE_EVENT_TYPES = ["socket_opened", "socket_closed", "socket_state_changed"];
const DROPPED_EVENT_TYPE = "events_dropped";
// An engine that sends this at least once a second lets the page tell a stalled
// stream from a quiet one.
const HEARTBEAT_EVENT_TYPE = "heartbeat";

export const LIVE = {
  // Renders at most this often while events come.
  batchMs: 300,
  // A reload for lost events waits until the losses have stopped for this long, and
  // never longer than the most.
  reloadQuietMs: 800,
  reloadMostMs: 4000,
  // Once heartbeats come, a stream silent for this long is taken for dead.
  heartbeatTimeoutMs: 1500,
  healthTimeoutMs: 1200,
  retryMs: [250, 1000, 2000, 3000],
};

const timelineRuns = createRuns();
let pending = [];
let batchTimer = 0;
let source = null;
let retries = 0;
// The stream failed since it last opened: the next open loads afresh.
let missed = false;
let disconnected = false;
let heartbeatTimer = 0;
let heartbeats = false;

function queue(data) {
  pending.push(data);
  if (!batchTimer) batchTimer = setTimeout(applyBatch, LIVE.batchMs);
}

async function applyBatch() {
  batchTimer = 0;
  // A load under way replaces the model; its events wait for it.
  await refreshUnderWay();
  const events = pending;
  pending = [];
  if (events.length === 0) return;
  const changes = applyEvents(state.model, events, state.selectedFingerprint);
  for (const endpoint of state.model.closed.values()) endpoint.closedAt ??= new Date().toISOString();
  const { add, drop } = timelineRuns(events, eventFrame, Date.now());
  addTimelineLines(add, drop);
  renderLive();
  renderLiveFigures(changes);
  // Only what is still open: one that opened and closed within the batch (a socket of a
  // few milliseconds, told by the kernel's events) is on the timeline, with nothing to inspect.
  const exposedNow = changes.opened.filter((e) => isExposedListener(e) && state.model.byFingerprint.get(e.fingerprint) === e);
  if (exposedNow.length) announceListeners(exposedNow);
  const touched = [...changes.opened, ...changes.changed];
  if (touched.length <= 50) flashRows(touched.map((endpoint) => endpoint.fingerprint));
}

// ---- losses -------------------------------------------------------------------

let lost = 0;
let reloadTimer = 0;
let firstLoss = 0;

function onLoss(count) {
  lost += count;
  const now = Date.now();
  if (!reloadTimer) firstLoss = now;
  clearTimeout(reloadTimer);
  const wait = Math.max(0, Math.min(LIVE.reloadQuietMs, firstLoss + LIVE.reloadMostMs - now));
  reloadTimer = setTimeout(reloadAfterLoss, wait);
}

async function reloadAfterLoss() {
  reloadTimer = 0;
  const count = lost;
  lost = 0;
  // Events already gathered predate the reload's answer: they are dropped with it.
  pending = [];
  await refreshUnderWay();
  await refresh();
  addTimelineLines([noteLine(plural(count, "live event") + " did not reach this page; the snapshot was reloaded.", DROPPED_EVENT_TYPE)]);
}

// ---- the stream and its health -------------------------------------------------

function parse(message) {
  try {
    const data = JSON.parse(message.data);
    return data && typeof data === "object" ? data : null;
  } catch {
    return null;
  }
}

function heard() {
  if (!heartbeats) return;
  clearTimeout(heartbeatTimer);
  heartbeatTimer = setTimeout(() => streamFailed({ stalled: true }), LIVE.heartbeatTimeoutMs);
}

async function engineAnswers() {
  try {
    const response = await fetch(ROUTES.health, { cache: "no-store", signal: AbortSignal.timeout(LIVE.healthTimeoutMs) });
    return response.ok;
  } catch {
    return false;
  }
}

// The stream failed: the browser reconnects by itself as the event stream standard has
// it (after the engine's "retry", else its own few seconds), unless the failure was
// final (an answer that is not a stream) or the heartbeats stopped, when the page
// opens a new stream, waiting longer each time. Meanwhile a health check tells a gone
// engine from a stream that only broke.
async function streamFailed({ stalled = false } = {}) {
  clearTimeout(heartbeatTimer);
  missed = true;
  setText("event-stream-state", "RECONNECTING");
  if (source && (stalled || source.readyState === EventSource.CLOSED)) {
    source.close();
    source = null;
    setTimeout(openStream, LIVE.retryMs[Math.min(retries, LIVE.retryMs.length - 1)]);
    retries++;
  }
  if (!disconnected && !(await engineAnswers())) {
    disconnected = true;
    markDisconnected();
  }
}

function openStream() {
  source = new EventSource(ROUTES.events);
  source.addEventListener("open", () => {
    setText("event-stream-state", "CONNECTED");
    retries = 0;
    heard();
    // Whatever happened while the stream was away is not in the page: load afresh.
    if (missed) {
      missed = false;
      disconnected = false;
      pending = [];
      refresh();
    }
  });
  source.addEventListener("error", () => streamFailed());
  for (const type of LIVE_EVENT_TYPES) {
    source.addEventListener(type, (message) => {
      heard();
      const data = parse(message);
      if (data) queue(data);
    });
  }
  source.addEventListener(HEARTBEAT_EVENT_TYPE, () => {
    heartbeats = true;
    heard();
  });
  // The engine could not queue every event for this stream: the page may have missed
  // changes, so it loads afresh and says why.
  source.addEventListener(DROPPED_EVENT_TYPE, (message) => {
    heard();
    onLoss(Number(parse(message)?.count) || 0);
  });
}

export function subscribeEvents() {
  if (typeof window.EventSource !== "function") {
    setText("event-stream-state", "UNAVAILABLE");
    return;
  }
  openStream();
}
