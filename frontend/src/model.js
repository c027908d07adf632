// The page's live picture of the machine's endpoints: the loaded summary's list, kept
// up to date by the stream's events, and the figures the overview derives from it.
// Pure functions of their arguments, so they are tested without a page. The figures
// and the findings follow the summary's own definitions (the engine's and the desktop
// program's), so a live update and the next load agree.
import { isListener } from "./format.js";

// A model: endpoints by fingerprint, in the order they came. `closed` keeps an
// endpoint that went away while it was selected: the user still sees what they chose.
export function createModel(endpoints) {
  const byFingerprint = new Map();
  for (const endpoint of endpoints) byFingerprint.set(fingerprintOf(endpoint), endpoint);
  return { byFingerprint, closed: new Map(), version: 0 };
}

function fingerprintOf(endpoint) {
  return String(endpoint.fingerprint || "");
}

// Applies a batch of stream events in their order; returns what happened, for the
// callers that announce or summarise it. `keep` names a fingerprint to hold on to as
// closed when it goes.
export function applyEvents(model, events, keep = "") {
  const opened = [];
  const closed = [];
  const changed = [];
  for (const event of events) {
    const fingerprint = String(event.fingerprint || "");
    const socket = event.socket && typeof event.socket === "object" ? event.socket : null;
    if (!fingerprint || !socket) continue;
    if (event.type === "socket_opened") {
      const endpoint = { ...socket, fingerprint };
      model.byFingerprint.set(fingerprint, endpoint);
      model.closed.delete(fingerprint);
      opened.push(endpoint);
    } else if (event.type === "socket_closed") {
      const endpoint = model.byFingerprint.get(fingerprint) || { ...socket, fingerprint };
      model.byFingerprint.delete(fingerprint);
      if (fingerprint === keep) model.closed.set(fingerprint, { ...endpoint, closed: true });
      closed.push(endpoint);
    } else if (event.type === "socket_state_changed") {
      const before = model.byFingerprint.get(fingerprint);
      const endpoint = { ...(before || socket), state: event.new_state || socket.state, fingerprint };
      model.byFingerprint.set(fingerprint, endpoint);
      changed.push(endpoint);
    }
  }
  if (opened.length || closed.length || changed.length) model.version++;
  return { opened, closed, changed };
}

// Forgets closed endpoints other than the one still selected.
export function releaseClosed(model, selected) {
  for (const fingerprint of model.closed.keys()) if (fingerprint !== selected) model.closed.delete(fingerprint);
}

// Every endpoint the table can show: the open ones and the kept closed one.
export function modelEndpoints(model) {
  const list = Array.from(model.byFingerprint.values());
  for (const endpoint of model.closed.values()) list.push(endpoint);
  return list;
}

export function findEndpoint(model, fingerprint) {
  return model.byFingerprint.get(fingerprint) || model.closed.get(fingerprint) || null;
}

// The overview's figures of the open endpoints, as the summary counts them.
export function modelCounts(model) {
  const counts = { endpoints: 0, listeners: 0, exposed: 0, attributed: 0, unattributed: 0, loopback: 0, specific: 0 };
  for (const endpoint of model.byFingerprint.values()) {
    counts.endpoints++;
    if (Number(endpoint.pid) > 0) counts.attributed++;
    else counts.unattributed++;
    if (endpoint.scope === "loopback") counts.loopback++;
    else if (endpoint.scope === "specific_interface") counts.specific++;
    if (isListener(endpoint)) {
      counts.listeners++;
      if (endpoint.scope === "all_interfaces") counts.exposed++;
    }
  }
  return counts;
}

export const isExposedListener = (endpoint) => isListener(endpoint) && endpoint.scope === "all_interfaces" && !endpoint.closed;

// The all-interface listeners, by port, then process.
export function exposedListeners(model) {
  return Array.from(model.byFingerprint.values())
    .filter(isExposedListener)
    .sort((a, b) => Number(a.local_port) - Number(b.local_port) || String(a.process_name).localeCompare(String(b.process_name)));
}
