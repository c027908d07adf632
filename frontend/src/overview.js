// The engine card, the overview's figures and findings, and the panels beside them:
// drift from the baseline, the firewall inventory, the timeline, and the diagnostics
// with the engine's service status.
import { compareAnswer, metricsAnswer, naiAnswer, rulesAnswer, serviceStatusAnswer, timelineAnswer } from "./answers.js";
import { $, el, itemTag, setStatusLine, setText, showMark } from "./dom.js";
import { getAnswer, nullWhenRefused, optionalAnswer } from "./fetch.js";
import { renderExposedList } from "./exposure.js";
import { liveFindings } from "./findings.js";
import { formatCount, formatDateTime, formatMs, formatTime, messageOf, plural } from "./format.js";
import { HOST, ROUTES } from "./hosts.js";
import { MAX_DRIFT, MAX_FINDINGS, MAX_RULES } from "./limits.js";
import { createModel, findEndpoint, modelCounts } from "./model.js";
import { state } from "./state.js";
import { setTimelineLines } from "./timeline.js";
import { ownerText, platformWords } from "./wording.js";

export function setServiceState(label, tone, detail) {
  setText("service-status", label);
  const dot = $("service-status-dot");
  if (dot) dot.className = "status-dot " + (tone || "warning");
  setText("service-copy", detail);
}

function postureDetail(counts) {
  if (counts.exposed > 0) {
    return plural(counts.exposed, "listener") + " bound to all interfaces. Inspect scope and process ownership before taking action.";
  }
  if (counts.unattributed > 0) return plural(counts.unattributed, "endpoint") + " without a known owner; see the findings.";
  return "No all-interface listeners were found in the current snapshot.";
}

function snapshotLine(summary) {
  let when = "now";
  if (summary.capturedAt) {
    const date = new Date(summary.capturedAt);
    when = Number.isNaN(date.getTime()) ? String(summary.capturedAt) : date.toLocaleString();
  }
  return (summary.hostname || "this host") + " captured " + formatCount(summary.endpointCount) + " endpoints at " + when + ".";
}

// Everything of a loaded summary except the endpoint table, which its own module draws.
export function renderSummary(summary, health) {
  state.summary = summary;
  state.health = health;
  // The selected endpoint, gone by this load, stays shown as closed, as if its closing
  // had come live.
  const selected = findEndpoint(state.model, state.selectedFingerprint);
  state.model = createModel(summary.endpoints);
  if (selected && !findEndpoint(state.model, selected.fingerprint)) {
    state.model.closed.set(selected.fingerprint, { ...selected, closed: true, closedAt: selected.closedAt || new Date().toISOString() });
  }
  document.body.classList.remove("stale");

  setServiceState("Connected", "ok", (health && health.addr) || "Loopback service online");
  setText("freshness", "Current");
  setText("collection-state", "CURRENT");

  setText("collector", summary.collector || "-");
  setText("duration", formatMs(summary.durationMs));
  setText("slowest-stage", summary.slowestStage ? summary.slowestStage + " (" + formatMs(summary.slowestStageMs) + ")" : "-");
  setText("host-platform", [summary.hostname, summary.platform].filter(Boolean).join(" / ") || "-");
  setText("snapshot-meta", snapshotLine(summary));
  renderFigures();
}

// The counters, the binding map, the posture, the findings and the exposed listeners,
// from the page's live model: after a load and after each batch of live events.
export function renderFigures() {
  const counts = modelCounts(state.model);
  setText("endpoint-count", formatCount(counts.endpoints));
  setText("listener-count", formatCount(counts.listeners));
  setText("exposed-count", formatCount(counts.exposed));
  setText("scope-all", formatCount(counts.exposed));
  setText("attributed-count", formatCount(counts.attributed));
  setText("scope-specific", formatCount(counts.specific));
  setText("scope-loopback", formatCount(counts.loopback));
  setText("scope-unattributed", formatCount(counts.unattributed));
  setText("posture", counts.exposed === 0 ? "Stable" : "Watch exposed listeners");
  setText("posture-detail", postureDetail(counts));
  // The engine's analysis, once asked for, speaks for the findings; it is asked again
  // after live changes, not re-derived here.
  if (!(state.nai && state.nai.findings.length > 0)) renderFindings(liveFindings(state.model, { privileged: Boolean(state.serviceStatus?.privileged) }));
  renderExposedList();
}

const ANALYSIS_DEBOUNCE_MS = 2000;
let analysisTimer = 0;

export function renderLiveFigures(changes) {
  renderFigures();
  if (!state.nai) return;
  const listenersMoved = [...changes.opened, ...changes.closed, ...changes.changed].some(
    (endpoint) => String(endpoint.state || "").toUpperCase() === "LISTENING" || endpoint.scope === "all_interfaces",
  );
  if (!listenersMoved) return;
  clearTimeout(analysisTimer);
  analysisTimer = setTimeout(runAnalysis, ANALYSIS_DEBOUNCE_MS);
}

// The engine's end, seen by the stream: what the page shows is kept, marked stale,
// until the page has loaded afresh.
export function markDisconnected() {
  setServiceState("Disconnected", "error", "The engine stopped answering at " + formatTime(new Date().toISOString()) + ". Reconnecting...");
  setText("freshness", "Stale");
  setText("collection-state", "STALE");
  document.body.classList.add("stale");
}

export function renderFindings(findings) {
  const box = $("findings");
  if (!box) return;
  const list = Array.isArray(findings) ? findings.slice(0, MAX_FINDINGS) : [];
  if (list.length === 0) list.push({ tone: "stable", title: "No immediate exposure findings", detail: "No findings for this snapshot." });
  box.replaceChildren(
    ...list.map((finding) => {
      const item = el(itemTag(box), "finding " + (finding.tone || "info"));
      item.append(el("strong", "finding-title", finding.title || "Finding"), el("p", "finding-detail", finding.detail || ""));
      if (finding.fingerprint) item.dataset.fingerprint = finding.fingerprint;
      return item;
    }),
  );
}

// ---- supporting data --------------------------------------------------------

export async function loadSupportingData() {
  const [timeline, rules, metrics, status] = await Promise.all([
    optionalAnswer(ROUTES.timeline),
    optionalAnswer(ROUTES.rules),
    optionalAnswer(ROUTES.metrics),
    ROUTES.status ? optionalAnswer(ROUTES.status) : null,
  ]);
  if (timeline !== null) state.timeline = timelineAnswer(timeline);
  if (rules !== null) state.rules = rulesAnswer(rules);
  if (metrics !== null) state.metrics = metricsAnswer(metrics);
  if (status !== null) state.serviceStatus = serviceStatusAnswer(status);
  renderSupportingData();
}

function renderSupportingData() {
  if (state.nai && state.nai.findings.length > 0) renderFindings(state.nai.findings);
  else renderFigures();
  renderDrift(state.compare);
  renderRules(state.rules);
  if (state.timeline && state.timeline.events) setTimelineLines(state.timeline.events);
  if (state.metrics && state.metrics.history) setText("metric-history", formatCount(state.metrics.history.length));
  renderServiceStatus(state.serviceStatus);
}

export function renderServiceStatus(status) {
  if (!status || !ROUTES.status) return;
  const words = platformWords(state.summary?.platform);
  setText("service-engine", status.installed ? words.service : "User-session engine");
  setText("service-privilege", status.privileged ? "Privileged" : "Not elevated");
  setText("service-state", status.state || "Unavailable");
  setText("service-account", status.account || "-");
  const start = $("service-start");
  if (start) start.disabled = status.state === "running";
  setText("service-copy", status.privileged ? (status.account || "Privileged") + " engine online" : "User-session engine; privileged actions may be denied");
  if (status.error) setControlStatus(status.error, "error");
  else if (status.privileged) setControlStatus("Privileged engine is available for protected actions.", "ready");
  else setControlStatus("Install or start the " + words.service + " for protected actions.", "warning");
}

// Where the page cannot control the engine, the controls say so instead.
export function renderDesktopOnlyControls() {
  for (const id of ["service-engine", "service-privilege", "service-state", "service-account"]) setText(id, "Not available here");
  for (const operation of ["start", "restart", "repair"]) {
    const button = $("service-" + operation);
    if (!button) continue;
    button.disabled = true;
    button.title = HOST.desktopOnly;
  }
  setControlStatus(HOST.desktopOnly, "warning");
}

export function setControlStatus(text, tone) {
  setStatusLine("service-action-status", text, tone);
}

export function engineKnownUnprivileged() {
  return Boolean(state.serviceStatus) && !state.serviceStatus.privileged;
}

// ---- analysis, drift, rules, timeline ----------------------------------------

export async function runAnalysis() {
  const button = $("run-analysis");
  if (button) {
    button.disabled = true;
    button.textContent = "Analyzing...";
  }
  try {
    // A route that refuses has no analysis to give; one that cannot be asked fails it.
    const [nai, compare] = await Promise.all([
      getAnswer(ROUTES.nai, "").catch(nullWhenRefused),
      getAnswer(ROUTES.compare, "").catch(nullWhenRefused),
    ]);
    state.nai = nai === null ? null : naiAnswer(nai);
    state.compare = compare === null ? null : compareAnswer(compare);
    renderSupportingData();
  } catch (error) {
    renderFindings([{ title: "Analysis unavailable", detail: messageOf(error), tone: "error" }]);
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = "Run analysis";
    }
  }
}

function renderDrift(compare) {
  const box = $("drift-content");
  renderBaselineTime(compare);
  if (!box) return;
  const changes = compare ? compare.changes : null;
  if (!changes) {
    showMark("drift-content", "—", "No baseline comparison loaded. Save a baseline to detect new or removed listeners.");
    return;
  }
  if (changes.length === 0) {
    showMark("drift-content", "✓", "No listener drift from the saved baseline.");
    return;
  }
  const head = el("div", "drift-summary");
  head.append(el("strong", "drift-count", formatCount(changes.length)), el("span", "drift-caption", "baseline changes"));
  const list = el("ul", "drift-list");
  for (const change of changes.slice(0, MAX_DRIFT)) {
    const row = el("li", "drift-change");
    const left = (change.change || "Changed") + " " + (change.protocol || "") + "/" + (change.port ?? "") + " on " + (change.localAddress || "*") + ":" + (change.port ?? "");
    const owner = ownerText({ pid: change.pid, process_name: change.processName });
    row.append(el("span", "drift-what", left), el("span", "drift-who", owner));
    list.append(row);
  }
  box.replaceChildren(head, list);
}

// When the baseline compared against was taken, beside the drift's heading.
function renderBaselineTime(compare) {
  setText("baseline-time", compare && compare.baselineAt ? "Baseline of " + formatDateTime(compare.baselineAt) : "No baseline loaded");
}

function renderRules(result) {
  const box = $("firewall-content");
  if (!box) return;
  const rules = result ? result.rules : null;
  if (!rules) {
    showMark("firewall-content", "—", "Firewall inventory is unavailable or not supported on this host.");
    return;
  }
  if (rules.length === 0) {
    showMark("firewall-content", "✓", "No Ostrel-owned firewall rules found.");
    return;
  }
  const list = el("ul", "rule-list");
  // It scrolls, so the keyboard must be able to reach it.
  list.tabIndex = 0;
  list.setAttribute("aria-label", "Ostrel firewall rules");
  for (const rule of rules.slice(0, MAX_RULES)) {
    const row = el("li", "rule");
    const facts = [rule.action, rule.direction, rule.protocol, rule.port]
      .filter((value) => value !== undefined && value !== null && value !== "")
      .join(" ");
    row.append(el("span", "rule-name", rule.name || "Ostrel rule"), el("span", "rule-facts", facts));
    list.append(row);
  }
  box.replaceChildren(list);
}

export async function refreshRules() {
  const button = $("refresh-rules");
  if (button) button.disabled = true;
  try {
    const rules = await optionalAnswer(ROUTES.rules);
    state.rules = rules === null ? null : rulesAnswer(rules);
    renderRules(state.rules);
  } finally {
    if (button) button.disabled = false;
  }
}

// ---- diagnostics ----------------------------------------------------------------

export async function toggleRawSnapshot() {
  const block = $("raw-snapshot");
  const button = $("show-raw");
  if (!block) return;
  if (!block.hidden) {
    block.hidden = true;
    if (button) button.textContent = "View raw snapshot";
    return;
  }
  try {
    const data = await getAnswer(ROUTES.rawSnapshot, "The raw snapshot could not be read.");
    block.textContent = JSON.stringify(data, null, 2);
    block.hidden = false;
    if (button) button.textContent = "Hide raw snapshot";
  } catch (error) {
    block.textContent = messageOf(error);
    block.hidden = false;
  }
}
