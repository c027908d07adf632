// The live event stream: each socket event goes to the top of the timeline and flashes
// its row; a gap in the stream reloads the page.
import { eventFrame } from "./answers.js";
import { setText } from "./dom.js";
import { renderRows } from "./endpoints.js";
import { plural } from "./format.js";
import { ROUTES } from "./hosts.js";
import { FLASH_MS, MAX_EVENTS } from "./limits.js";
import { refresh, refreshUnderWay } from "./load.js";
import { renderTimeline } from "./overview.js";
import { state } from "./state.js";

const LIVE_EVENT_TYPES = ["socket_opened", "socket_closed", "socket_state_changed"];
const DROPPED_EVENT_TYPE = "events_dropped";

export function subscribeEvents() {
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
    await refreshUnderWay();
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
