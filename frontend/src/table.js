// The endpoint table over every endpoint of the page's model: filtered by the selects
// and the search, sorted by any column, grouped by process if asked, and virtualised,
// so that only the rows in sight (and a few around them) are in the document whatever
// the count. Live updates redraw it without moving the selection, the focus or what
// the user scrolled to.
import { $, el, setText } from "./dom.js";
import { formatCount, localBinding, remoteBinding, scopeLabel } from "./format.js";
import { renderInspector } from "./inspector.js";
import { findEndpoint, modelEndpoints, releaseClosed } from "./model.js";
import { matchesQuery, parseQuery, shownText } from "./query.js";
import { COLUMNS, sortEndpoints, tableLines } from "./sorting.js";
import { FLASH_MS } from "./limits.js";
import { state } from "./state.js";
import { pidText } from "./wording.js";

// Every row is one line high (cells do not wrap; the stylesheet fixes the height), so
// a line's place is its index times this.
const ROW_HEIGHT = 34;
const OVERSCAN = 8;

export const table = {
  sort: "",
  dir: "asc",
  grouped: false,
  // The filtered, sorted lines (group headings and endpoints) and the endpoints alone.
  lines: [],
  shown: [],
  why: "",
};

function filters() {
  return {
    query: parseQuery($("query")?.value || ""),
    protocol: $("protocol-filter")?.value || "all",
    state: $("state-filter")?.value || "all",
    scope: $("scope-filter")?.value || "all",
    listenersOnly: Boolean($("listeners-only")?.checked),
  };
}

function passesSelects(endpoint, f) {
  const epState = String(endpoint.state || "").toUpperCase();
  if (f.listenersOnly && epState !== "LISTENING") return false;
  if (f.protocol !== "all" && String(endpoint.protocol || "").toLowerCase() !== f.protocol) return false;
  if (f.state !== "all" && epState !== f.state) return false;
  if (f.scope !== "all" && endpoint.scope !== f.scope) return false;
  return true;
}

// The shown text of an endpoint is asked for at every keystroke: kept per object,
// which a live change replaces rather than edits.
const shownCache = new WeakMap();
function cachedText(endpoint) {
  let text = shownCache.get(endpoint);
  if (text === undefined) {
    text = shownText(endpoint);
    shownCache.set(endpoint, text);
  }
  return text;
}

// Every endpoint in the table's order, sorted again only when the model or the order
// changed: a keystroke in the search then costs one pass over the list, not a sort.
let sorted = { list: [], model: null, version: -1, closed: -1, sort: "", dir: "" };
function sortedEndpoints() {
  const model = state.model;
  if (sorted.model !== model || sorted.version !== model.version || sorted.closed !== model.closed.size || sorted.sort !== table.sort || sorted.dir !== table.dir) {
    sorted = { list: sortEndpoints(modelEndpoints(model), table.sort, table.dir), model, version: model.version, closed: model.closed.size, sort: table.sort, dir: table.dir };
  }
  return sorted.list;
}

// Why nothing matches, in the terms the user set.
function whyEmpty(total, f) {
  if (total === 0) return "The engine reports no endpoints right now.";
  const terms = [];
  if (f.listenersOnly) terms.push("listening");
  if (f.protocol !== "all") terms.push(f.protocol.toUpperCase());
  if (f.state !== "all") terms.push("in state " + f.state);
  if (f.scope !== "all") terms.push("with scope " + scopeLabel(f.scope)[0]);
  const search = ($("query")?.value || "").trim();
  if (search) terms.push('matching "' + search + '"');
  let why = "None of the " + formatCount(total) + " endpoints is " + terms.join(" and ") + ".";
  if (f.query.errors.length) why += " The search could not read " + f.query.errors.join("; ") + ".";
  return why;
}

// Builds the lines from the model. `keepSelection` is for live updates: the selection
// stays whatever it is; a user's filter change may move it to the first line shown.
export function rebuildLines({ keepSelection = false } = {}) {
  const f = filters();
  releaseClosed(state.model, state.selectedFingerprint);
  const shown = sortedEndpoints().filter((endpoint) => passesSelects(endpoint, f) && matchesQuery(endpoint, f.query, cachedText));
  table.shown = shown;
  table.lines = tableLines(shown, table.grouped);
  table.why = shown.length === 0 ? whyEmpty(state.model.byFingerprint.size, f) : "";
  setText("filter-count", formatCount(shown.length) + " shown");
  const none = !state.selectedFingerprint || !findEndpoint(state.model, state.selectedFingerprint);
  if ((none || !keepSelection) && !shown.some((endpoint) => endpoint.fingerprint === state.selectedFingerprint)) {
    state.selectedFingerprint = shown.length ? shown[0].fingerprint || "" : "";
  }
}

function frame() {
  return document.querySelector(".table-frame[data-table=endpoints]");
}

function headerHeight() {
  return document.querySelector(".endpoint-table thead")?.offsetHeight || 0;
}

function spacer(height) {
  const tr = el("tr", "spacer");
  tr.setAttribute("aria-hidden", "true");
  tr.style.height = height + "px";
  return tr;
}

function endpointRow(endpoint, index) {
  const tr = el("tr");
  tr.dataset.fingerprint = endpoint.fingerprint || "";
  tr.dataset.line = String(index);
  const selected = endpoint.fingerprint === state.selectedFingerprint;
  if (selected) tr.classList.add("selected");
  if (endpoint.closed) tr.classList.add("closed");
  if (flashing.has(endpoint.fingerprint)) tr.classList.add("event-flash");
  // One stop for the keyboard, the selection; the arrows move it along the rows.
  tr.tabIndex = selected ? 0 : -1;
  const [label, tone] = scopeLabel(endpoint.scope);
  const scopeCell = el("td", "col-scope");
  scopeCell.append(el("span", "pill " + tone, label));
  const cell = (text, className) => {
    const td = el("td", className, text);
    td.title = String(text);
    return td;
  };
  tr.append(
    cell(String(endpoint.protocol || "").toUpperCase(), "mono col-protocol"),
    cell(localBinding(endpoint), "mono col-local"),
    cell(endpoint.closed ? "CLOSED" : endpoint.state || "-", "mono col-state"),
    scopeCell,
    cell(pidText(endpoint), "mono col-pid"),
    cell(Number(endpoint.pid) > 0 ? endpoint.process_name || "unknown" : "-", "col-process"),
    cell(remoteBinding(endpoint), "mono col-remote"),
  );
  return tr;
}

function groupRow(line) {
  const tr = el("tr", "group-row");
  const th = el("th", "", line.group + " · " + formatCount(line.count) + (line.count === 1 ? " endpoint" : " endpoints"));
  th.scope = "colgroup";
  th.colSpan = COLUMNS.length;
  tr.append(th);
  return tr;
}

// Draws the lines in sight. Cheap enough for every scroll frame: a few dozen rows.
// A row that had the keyboard's focus gives it to the selected row when that is drawn,
// else to the frame; `hadFocus` says so for a redraw in two steps.
export function paintRows(hadFocus = $("endpoint-rows")?.contains(document.activeElement)) {
  const body = $("endpoint-rows");
  const box = frame();
  if (!body) return;
  if (table.lines.length === 0) {
    const tr = el("tr", "empty-row");
    const td = el("td", "", "No endpoints match this view.");
    td.colSpan = COLUMNS.length;
    if (table.why) td.append(el("span", "empty-why", " " + table.why));
    tr.append(td);
    body.replaceChildren(tr);
    if (hadFocus) box?.focus();
    return;
  }
  const top = box ? Math.max(0, box.scrollTop - headerHeight()) : 0;
  const height = box ? box.clientHeight : 600;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(table.lines.length, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
  const rows = [];
  if (first > 0) rows.push(spacer(first * ROW_HEIGHT));
  for (let i = first; i < last; i++) {
    const line = table.lines[i];
    rows.push(line.group ? groupRow(line) : endpointRow(line.endpoint, i));
  }
  if (last < table.lines.length) rows.push(spacer((table.lines.length - last) * ROW_HEIGHT));
  body.replaceChildren(...rows);
  if (hadFocus) (body.querySelector("tr.selected") || box)?.focus({ preventScroll: true });
}

// The line to hold in place across a live rebuild: the selected row where it is in
// sight, else the line at the top of the frame (none at the very top, where new rows
// may come in above).
function anchorLine() {
  const box = frame();
  if (!box) return null;
  const selected = lineIndex(state.selectedFingerprint);
  const rowTop = headerHeight() + selected * ROW_HEIGHT;
  if (selected >= 0 && rowTop >= box.scrollTop + headerHeight() && rowTop + ROW_HEIGHT <= box.scrollTop + box.clientHeight) {
    return { key: state.selectedFingerprint, offset: box.scrollTop - selected * ROW_HEIGHT };
  }
  if (box.scrollTop <= 0) return null;
  const index = Math.floor(Math.max(0, box.scrollTop - headerHeight()) / ROW_HEIGHT);
  const line = table.lines[index];
  if (!line) return null;
  return { key: line.group ? "group:" + line.group : line.endpoint.fingerprint, offset: box.scrollTop - index * ROW_HEIGHT };
}

function lineIndex(key) {
  return table.lines.findIndex((line) => (line.group ? "group:" + line.group : line.endpoint.fingerprint) === key);
}

// After the model changed under the user (live events, a load): rebuild, keep the
// selection, and keep the line the user was looking at where it was.
export function renderLive() {
  const anchor = anchorLine();
  const hadFocus = $("endpoint-rows")?.contains(document.activeElement);
  rebuildLines({ keepSelection: true });
  const box = frame();
  const index = anchor ? lineIndex(anchor.key) : -1;
  if (box && index >= 0) {
    // The frame must be as tall as the new lines before it can scroll to the anchor.
    paintRows(false);
    box.scrollTop = index * ROW_HEIGHT + anchor.offset;
  }
  paintRows(hadFocus);
  renderInspector(selectedEndpoint());
}

// After a change of the filters or the order, and when the page has no engine.
export function renderRows() {
  rebuildLines();
  paintRows();
  renderInspector(table.lines.length ? selectedEndpoint() : null);
}

function selectedEndpoint() {
  return findEndpoint(state.model, state.selectedFingerprint);
}

// Rows that a live event changed glow for a moment, where they are in sight.
const flashing = new Map();
export function flashRows(fingerprints) {
  const until = Date.now() + FLASH_MS;
  for (const fingerprint of fingerprints) flashing.set(fingerprint, until);
  for (const tr of $("endpoint-rows")?.querySelectorAll("tr[data-fingerprint]") || []) {
    if (flashing.has(tr.dataset.fingerprint)) tr.classList.add("event-flash");
  }
  setTimeout(() => {
    const now = Date.now();
    for (const [fingerprint, end] of flashing) if (end <= now) flashing.delete(fingerprint);
    for (const tr of $("endpoint-rows")?.querySelectorAll("tr.event-flash") || []) {
      if (!flashing.has(tr.dataset.fingerprint)) tr.classList.remove("event-flash");
    }
  }, FLASH_MS);
}

export function revealSelected() {
  select(state.selectedFingerprint, { focus: true });
}

function select(fingerprint, { focus = false } = {}) {
  state.selectedFingerprint = fingerprint;
  releaseClosed(state.model, fingerprint);
  const index = lineIndex(fingerprint);
  const box = frame();
  // A row moved to by the keyboard comes into sight.
  if (box && index >= 0) {
    const rowTop = headerHeight() + index * ROW_HEIGHT;
    if (rowTop < box.scrollTop + headerHeight()) box.scrollTop = rowTop - headerHeight();
    else if (rowTop + ROW_HEIGHT > box.scrollTop + box.clientHeight) box.scrollTop = rowTop + ROW_HEIGHT - box.clientHeight;
  }
  paintRows();
  if (focus) $("endpoint-rows")?.querySelector("tr.selected")?.focus({ preventScroll: true });
  renderInspector(selectedEndpoint());
}

function onRowClick(event) {
  const tr = event.target.closest("tr[data-fingerprint]");
  if (tr) select(tr.dataset.fingerprint);
}

// ArrowDown and ArrowUp select the next or previous endpoint and keep the focus on it,
// PageDown and PageUp a frame further, Home and End the first and the last.
function onRowKeydown(event) {
  const tr = event.target.closest("tr[data-fingerprint]");
  if (!tr || table.shown.length === 0) return;
  const index = table.shown.findIndex((endpoint) => endpoint.fingerprint === tr.dataset.fingerprint);
  const page = Math.max(1, Math.floor((frame()?.clientHeight || 300) / ROW_HEIGHT) - 1);
  const moves = { ArrowDown: index + 1, ArrowUp: index - 1, PageDown: index + page, PageUp: index - page, Home: 0, End: table.shown.length - 1 };
  if (!(event.key in moves)) return;
  event.preventDefault();
  const next = Math.min(table.shown.length - 1, Math.max(0, moves[event.key]));
  select(table.shown[next].fingerprint || "", { focus: true });
}

// Clicking a heading sorts by it; again, the other way round.
export function sortBy(key) {
  if (table.sort === key) table.dir = table.dir === "asc" ? "desc" : "asc";
  else {
    table.sort = key;
    table.dir = "asc";
  }
  markSortedHeading();
  renderRows();
}

export function markSortedHeading() {
  for (const th of document.querySelectorAll(".endpoint-table th[data-sort]")) {
    const sorted = th.dataset.sort === table.sort;
    if (sorted) th.setAttribute("aria-sort", table.dir === "desc" ? "descending" : "ascending");
    else th.removeAttribute("aria-sort");
  }
}

let scheduled = false;
export function wireTable() {
  const body = $("endpoint-rows");
  body?.addEventListener("click", onRowClick);
  body?.addEventListener("keydown", onRowKeydown);
  frame()?.addEventListener("scroll", () => {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      paintRows();
    });
  });
}
