// The endpoint table with its filters and keyboard, and the inspector of the selected
// endpoint.
import { $, cell, el, setText, wideRow } from "./dom.js";
import { isListener, localBinding, present, remoteBinding, scopeLabel } from "./format.js";
import { MAX_ROWS } from "./limits.js";
import { state } from "./state.js";

// The inspector's buttons open the protected actions. That module reloads the page, and
// with it this table, after an action: start-up hands its openers in here, so that the
// two modules do not import each other in a circle.
let actionOpeners = null;
export function useActionOpeners(openers) {
  actionOpeners = openers;
}

function filters() {
  return {
    query: ($("query")?.value || "").trim().toLowerCase(),
    protocol: $("protocol-filter")?.value || "all",
    state: $("state-filter")?.value || "all",
    scope: $("scope-filter")?.value || "all",
    listenersOnly: Boolean($("listeners-only")?.checked),
  };
}

function matches(endpoint, f) {
  const epState = String(endpoint.state || "").toUpperCase();
  if (f.listenersOnly && epState !== "LISTENING") return false;
  if (f.protocol !== "all" && String(endpoint.protocol || "").toLowerCase() !== f.protocol) return false;
  if (f.state !== "all" && epState !== f.state) return false;
  if (f.scope !== "all" && endpoint.scope !== f.scope) return false;
  if (f.query) {
    const haystack = [
      endpoint.protocol,
      endpoint.local_addr,
      endpoint.local_port,
      endpoint.remote_addr,
      endpoint.remote_port,
      endpoint.state,
      endpoint.scope,
      endpoint.pid,
      endpoint.process_name,
      endpoint.exe_path,
      endpoint.fingerprint,
    ]
      .map((value) => (value === undefined || value === null ? "" : String(value)))
      .join(" ")
      .toLowerCase();
    if (!haystack.includes(f.query)) return false;
  }
  return true;
}

// The search field's "change" follows its "input" when it loses focus, often to a
// click on a row; rebuilding the table then would swallow that click, so an event
// that leaves the filters as they were drawn does nothing.
let drawnFilters = "";
export function onFilterEvent() {
  if (JSON.stringify(filters()) !== drawnFilters) renderRows();
}

// Rebuilds the whole table; returns the visible rows by fingerprint so a caller can
// flash one of them.
export function renderRows() {
  const body = $("endpoint-rows");
  const f = filters();
  drawnFilters = JSON.stringify(f);
  const matching = state.endpoints.filter((endpoint) => matches(endpoint, f));
  setText("filter-count", matching.length + " shown");
  const rowsByFingerprint = new Map();
  if (!body) return rowsByFingerprint;

  if (matching.length === 0) {
    body.replaceChildren(wideRow("No endpoints match this view.", "empty-row"));
    renderInspector(null);
    return rowsByFingerprint;
  }

  const visible = matching.slice(0, MAX_ROWS);
  if (!visible.some((endpoint) => endpoint.fingerprint === state.selectedFingerprint)) {
    state.selectedFingerprint = visible[0].fingerprint || "";
  }

  const rows = visible.map((endpoint) => {
    const tr = el("tr");
    tr.dataset.fingerprint = endpoint.fingerprint || "";
    const selected = endpoint.fingerprint === state.selectedFingerprint;
    if (selected) tr.classList.add("selected");
    // One stop for the keyboard, the selection; the arrows move it along the rows.
    tr.tabIndex = selected ? 0 : -1;
    const [label, tone] = scopeLabel(endpoint.scope);
    const scopeCell = el("td");
    scopeCell.append(el("span", "pill " + tone, label));
    tr.append(
      cell(String(endpoint.protocol || "").toUpperCase(), true),
      cell(localBinding(endpoint), true),
      cell(endpoint.state || "-", true),
      scopeCell,
      cell(present(endpoint.pid) ? endpoint.pid : "-", true),
      cell(endpoint.process_name || "unknown"),
      cell(remoteBinding(endpoint), true),
    );
    tr.addEventListener("click", () => {
      state.selectedFingerprint = endpoint.fingerprint || "";
      renderRows();
      renderInspector(endpoint);
    });
    tr.addEventListener("keydown", (event) => rowKeydown(event, visible, endpoint));
    rowsByFingerprint.set(tr.dataset.fingerprint, tr);
    return tr;
  });
  if (matching.length > MAX_ROWS) {
    rows.push(
      wideRow(
        matching.length - MAX_ROWS + " more endpoints hidden to keep the desktop view responsive. Narrow the filters to inspect them.",
        "more-row",
      ),
    );
  }
  // A rebuild (a live event, a filter) must not take the keyboard's place away.
  const rowHadFocus = body.contains(document.activeElement);
  body.replaceChildren(...rows);
  if (rowHadFocus) rowsByFingerprint.get(state.selectedFingerprint)?.focus();

  const selected = state.endpoints.find((endpoint) => endpoint.fingerprint === state.selectedFingerprint);
  renderInspector(selected || visible[0]);
  return rowsByFingerprint;
}

// ArrowDown and ArrowUp select the next or previous row and keep the focus on it,
// Home and End the first and the last; the inspector follows the selection.
function rowKeydown(event, visible, endpoint) {
  const index = visible.indexOf(endpoint);
  let next = -1;
  if (event.key === "ArrowDown") next = Math.min(index + 1, visible.length - 1);
  else if (event.key === "ArrowUp") next = Math.max(index - 1, 0);
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = visible.length - 1;
  if (next < 0) return;
  event.preventDefault();
  state.selectedFingerprint = visible[next].fingerprint || "";
  const row = renderRows().get(state.selectedFingerprint);
  if (row) row.focus();
}

function inspectorSentence(endpoint) {
  const who = endpoint.process_name || "unknown process";
  if (isListener(endpoint) && endpoint.scope === "all_interfaces") {
    return who + " is listening beyond loopback. Confirm whether this should be reachable from the network.";
  }
  if (endpoint.scope === "loopback") return who + " is bound to loopback only. This is typically local-machine exposure.";
  return who + " is using this local binding in the current snapshot.";
}

function renderInspector(endpoint) {
  const box = $("inspector");
  if (!box) return;
  if (!endpoint) {
    box.replaceChildren(
      el("p", "caption", "Inspector"),
      el("h2", "", "Select an endpoint"),
      el("p", "inspector-copy", "Endpoint details, evidence, and future safe actions appear here."),
    );
    return;
  }
  const details = el("dl", "inspector-details");
  const facts = [
    ["Protocol", String(endpoint.protocol || "").toUpperCase()],
    ["State", endpoint.state || "-"],
    ["Scope", scopeLabel(endpoint.scope)[0]],
    ["PID", present(endpoint.pid) ? endpoint.pid : "-"],
    ["Process", endpoint.process_name || "unknown"],
    ["Executable", endpoint.exe_path || "-"],
    ["Remote", remoteBinding(endpoint)],
    ["Fingerprint", endpoint.fingerprint || "-"],
  ];
  for (const [term, value] of facts) details.append(el("dt", "", term), el("dd", "", value));

  const buttons = el("div", "inspector-actions");
  const opener = (label, handler, disabled) => {
    const button = el("button", "quiet-button", label);
    button.type = "button";
    button.disabled = Boolean(disabled);
    button.addEventListener("click", handler);
    buttons.append(button);
  };
  opener("Preview block", () => actionOpeners.firewall("block-port", endpoint));
  opener("Preview allow", () => actionOpeners.firewall("allow-port", endpoint));
  opener("Preview remove", () => actionOpeners.firewall("remove-rule", endpoint));
  const pid = Number(endpoint.pid);
  // PIDs up to 4 are the kernel's own; the engine refuses them anyway.
  opener("Preview terminate", () => actionOpeners.terminate(endpoint), !(pid > 4));

  const focused = box.contains(document.activeElement) ? document.activeElement.textContent : null;
  box.replaceChildren(
    el("p", "caption", "Inspector"),
    el("div", "inspector-binding mono", localBinding(endpoint)),
    el("p", "inspector-summary", inspectorSentence(endpoint)),
    details,
    el("p", "inspector-note", "Actions are protected. Review the endpoint identity and preview before any host change is submitted."),
    buttons,
  );
  // The same action of the new endpoint keeps the keyboard's place.
  if (focused !== null) (Array.from(buttons.children).find((button) => button.textContent === focused) || box).focus();
}

export function resetFilters() {
  if ($("query")) $("query").value = "";
  for (const id of ["protocol-filter", "state-filter", "scope-filter"]) if ($(id)) $(id).value = "all";
  if ($("listeners-only")) $("listeners-only").checked = true;
  renderRows();
}
