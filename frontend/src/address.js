// The view and the filters in the page's address, after the "#", so that a reload or a
// link opens the same picture: view, search, the selects, "Listeners only", the
// order and the grouping of the table, and the timeline's filters. Written with
// replaceState, so moving between views adds no entries to the browser's history.
const KEYS = {
  view: { id: null },
  q: { id: "query" },
  protocol: { id: "protocol-filter" },
  state: { id: "state-filter" },
  scope: { id: "scope-filter" },
  listeners: { id: "listeners-only", checkbox: true },
  group: { id: "group-by-process", checkbox: true },
  ttype: { id: "timeline-type" },
  tsev: { id: "timeline-severity" },
};

export function readAddress() {
  const params = new URLSearchParams(window.location.hash.replace(/^#/, ""));
  const read = {};
  for (const [key] of Object.entries(KEYS)) if (params.has(key)) read[key] = params.get(key);
  if (params.has("sort")) read.sort = params.get("sort");
  if (params.has("dir")) read.dir = params.get("dir");
  return read;
}

// Sets the controls from the address; returns what the controls do not hold.
export function applyAddress(read) {
  for (const [key, { id, checkbox }] of Object.entries(KEYS)) {
    if (!id || !(key in read)) continue;
    const control = document.getElementById(id);
    if (!control) continue;
    if (checkbox) control.checked = read[key] === "1";
    else if (control.tagName === "SELECT") {
      if (Array.from(control.options).some((option) => option.value === read[key])) control.value = read[key];
    } else control.value = read[key];
  }
  return { view: read.view, sort: read.sort, dir: read.dir };
}

export function writeAddress({ view, sort, dir }) {
  const params = new URLSearchParams();
  if (view) params.set("view", view);
  for (const [key, { id, checkbox }] of Object.entries(KEYS)) {
    const control = id && document.getElementById(id);
    if (!control) continue;
    const value = checkbox ? (control.checked ? "1" : "0") : control.value;
    // Defaults stay out of the address.
    const standard = checkbox ? control.defaultChecked : control.tagName === "SELECT" ? control.options[0]?.value : "";
    if (value !== (checkbox ? (standard ? "1" : "0") : standard)) params.set(key, value);
  }
  if (sort) {
    params.set("sort", sort);
    params.set("dir", dir === "desc" ? "desc" : "asc");
  }
  const hash = params.toString();
  const target = window.location.pathname + window.location.search + (hash ? "#" + hash : "");
  if (target !== window.location.pathname + window.location.search + window.location.hash) window.history.replaceState(null, "", target);
}
