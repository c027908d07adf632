// The endpoint table's controls: the search (debounced, so that typing stays fluent
// at tens of thousands of rows), the selects, "Listeners only", grouping, Clear, the
// exports, the Exposure cards that filter the table, and the address that keeps it
// all across a reload.
import { applyAddress, readAddress, writeAddress } from "./address.js";
import { $, on } from "./dom.js";
import { exportEndpoints } from "./export.js";
import { state } from "./state.js";
import { markSortedHeading, renderRows, revealSelected, sortBy, table } from "./table.js";
import { renderTimeline } from "./timeline.js";
import { setView } from "./views.js";

// Typing is debounced where a keystroke's redraw costs something, over a large table:
// a keystroke after a pause is drawn at once, keystrokes in quick succession once they
// pause. A small table follows each keystroke at once.
const SEARCH_DEBOUNCE_MS = 40;
const DEBOUNCE_FROM_ENDPOINTS = 2000;
// The search field's "change" follows its "input" when it loses focus, often to a
// click on a row; a rebuild then would swallow that click, so a search that is
// already drawn is not drawn again.
let drawnQuery = null;
let searchTimer = 0;
let lastKeystroke = 0;

export function rememberInAddress() {
  writeAddress({ view: state.view, sort: table.sort, dir: table.dir });
}

function filtersChanged() {
  table.grouped = Boolean($("group-by-process")?.checked);
  renderRows();
  // Which search the rows are drawn for, while a newer one waits for its debounce.
  drawnQuery = $("query")?.value ?? "";
  const frame = document.querySelector(".table-frame[data-table=endpoints]");
  if (frame) frame.dataset.query = drawnQuery;
  rememberInAddress();
}

export function resetFilters() {
  resetControls();
  if ($("listeners-only")) $("listeners-only").checked = true;
  filtersChanged();
}

function drawSearch() {
  if (($("query")?.value ?? "") !== drawnQuery) filtersChanged();
}

function onSearch() {
  clearTimeout(searchTimer);
  const now = performance.now();
  const typing = now - lastKeystroke < SEARCH_DEBOUNCE_MS;
  lastKeystroke = now;
  if (!typing || state.model.byFingerprint.size < DEBOUNCE_FROM_ENDPOINTS) drawSearch();
  else searchTimer = setTimeout(drawSearch, SEARCH_DEBOUNCE_MS);
}

// A card of the binding map shows its endpoints in the table.
function showScope(scope) {
  resetControls();
  if (scope === "unattributed") $("query").value = "pid:0";
  else $("scope-filter").value = scope;
  if ($("listeners-only")) $("listeners-only").checked = false;
  goToEndpoints();
}

function resetControls() {
  if ($("query")) $("query").value = "";
  for (const id of ["protocol-filter", "state-filter", "scope-filter"]) if ($(id)) $(id).value = "all";
}

export function goToEndpoints() {
  setView("endpoints");
  filtersChanged();
}

// An endpoint named elsewhere on the page (the alert, the exposed list) is shown in
// the table, found whatever the filters were.
export function inspectEndpoint(fingerprint) {
  state.selectedFingerprint = fingerprint;
  resetControls();
  if ($("listeners-only")) $("listeners-only").checked = false;
  goToEndpoints();
  revealSelected();
}

export function wireControls() {
  on("query", "input", onSearch);
  on("query", "change", onSearch);
  for (const id of ["protocol-filter", "state-filter", "scope-filter", "listeners-only", "group-by-process"]) on(id, "change", filtersChanged);
  on("clear-filters", "click", resetFilters);
  on("export-csv", "click", () => exportEndpoints(table.shown, "csv"));
  on("export-json", "click", () => exportEndpoints(table.shown, "json"));
  for (const card of document.querySelectorAll("[data-scope-card]")) card.addEventListener("click", () => showScope(card.dataset.scopeCard));
  for (const id of ["timeline-type", "timeline-severity"]) {
    on(id, "change", () => {
      renderTimeline();
      rememberInAddress();
    });
  }
  for (const th of document.querySelectorAll(".endpoint-table th[data-sort]")) {
    th.querySelector("button")?.addEventListener("click", () => {
      sortBy(th.dataset.sort);
      rememberInAddress();
    });
  }
}

// The address's view and filters, before the first load draws anything.
export function restoreFromAddress() {
  const { view, sort, dir } = applyAddress(readAddress());
  table.grouped = Boolean($("group-by-process")?.checked);
  if (sort) {
    table.sort = sort;
    table.dir = dir === "desc" ? "desc" : "asc";
  }
  drawnQuery = $("query")?.value ?? "";
  markSortedHeading();
  return view || "overview";
}
