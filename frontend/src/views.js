// The rail's views: the heading each one shows, and moving between them.
import { setText, wrappedMove } from "./dom.js";
import { historyView, searchHistory } from "./history.js";
import { state } from "./state.js";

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

const CAPTIONS = {
  overview: "Overview",
  endpoints: "Endpoints",
  exposure: "Exposure",
  drift: "Drift",
  firewall: "Firewall",
  timeline: "Timeline",
  history: "History",
  diagnostics: "Diagnostics",
};

export function navButtons() {
  return Array.from(document.querySelectorAll(".nav-link"));
}

export function setView(view) {
  if (!Object.prototype.hasOwnProperty.call(VIEWS, view)) view = "overview";
  state.view = view;
  document.body.dataset.view = view;
  setText("view-label", String(view).toUpperCase());
  const [title, description] = VIEWS[view] || VIEWS.overview;
  setText("view-caption", "Ostrel / " + (CAPTIONS[view] || CAPTIONS.overview));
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

// Arrow keys, Home and End move the focus along the rail; only activation switches
// the view, so a keyboard user can pass over views without loading them.
export function navKeydown(event) {
  const buttons = navButtons();
  const next = wrappedMove(event.key, buttons.indexOf(event.currentTarget), buttons.length, ["ArrowUp", "ArrowDown"]);
  if (next < 0) return;
  event.preventDefault();
  buttons[next].focus();
}
