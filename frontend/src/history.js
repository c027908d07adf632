// The kept record: the form's search over records and events or over endpoint
// sightings, page by page, and the chart of listeners by reach for the same range.
import { historyAnswer, listenersAnswer, sightingsAnswer } from "./answers.js";
import { $, cell, el, setStatusLine, setText, showMark, wideRow, wrappedMove } from "./dom.js";
import { getAnswer } from "./fetch.js";
import { formatCount, formatDateTime, messageOf, present, scopeLabel, sentence, socketEnds, upperFirst } from "./format.js";
import { ROUTES } from "./hosts.js";
import { renderListenerChart } from "./listener_chart.js";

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

export const historyView = {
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

export function fillHistoryTypes() {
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

export function searchHistory() {
  clearRefusedFields();
  historyView.searched = true;
  historyView.filters = historyFilters().toString();
  historyView.cursors = [""];
  historyView.next = null;
  loadHistoryTable();
  loadHistoryChart();
}

export function historyPage(step) {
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
    const answer = table.read(await getAnswer(withQuery(table.route, params), "History could not be read."));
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

export function selectHistoryTab(tab, focus) {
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
export function historyTabKeydown(event) {
  const tabs = Object.keys(HISTORY_TABLES);
  const next = wrappedMove(event.key, tabs.indexOf(event.currentTarget.dataset.historyTab), tabs.length, ["ArrowLeft", "ArrowRight"]);
  if (next < 0) return;
  event.preventDefault();
  selectHistoryTab(tabs[next], true);
}

export function onHistorySubmit(event) {
  event.preventDefault();
  searchHistory();
}

export function clearHistoryFilters() {
  $("history-form")?.reset();
  fillHistoryTypes();
  searchHistory();
}

async function loadHistoryChart() {
  const asked = ++historyView.chartAsked;
  const filters = new URLSearchParams(historyView.filters);
  const params = new URLSearchParams();
  for (const name of ["since", "until"]) if (filters.has(name)) params.set(name, filters.get(name));
  try {
    const answer = listenersAnswer(await getAnswer(withQuery(ROUTES.historyListeners, params), "The chart could not be read."));
    if (asked === historyView.chartAsked) renderListenerChart(answer);
  } catch (error) {
    if (asked !== historyView.chartAsked) return;
    setText("history-chart-range", "-");
    showMark("history-chart", "!", historyFailure(error));
  }
}
