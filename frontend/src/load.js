// Loading the page's picture of the engine, and the stopped state when there is none.
import { healthAnswer, summaryAnswer } from "./answers.js";
import { $, setText, showMark } from "./dom.js";
import { UNEXPECTED_ANSWER, failureOf, getAnswer } from "./fetch.js";
import { messageOf } from "./format.js";
import { HOST, ROUTES } from "./hosts.js";
import { loadSupportingData, renderFindings, renderServiceStatus, renderSummary, setServiceState } from "./overview.js";
import { createModel } from "./model.js";
import { state } from "./state.js";
import { renderLive, renderRows } from "./table.js";
import { timelineUnavailable } from "./timeline.js";

// A page the engine served has nobody in between to answer for a stopped engine: what
// the page says is its own, by how the health check failed.
async function readHealth() {
  let data;
  try {
    data = await getAnswer(ROUTES.health, "");
  } catch (error) {
    const failure = failureOf(error);
    if (failure === "refused") throw new Error("Ostrel service is not running.");
    throw new Error(failure === "unreadable" ? UNEXPECTED_ANSWER : "Ostrel service is not reachable.");
  }
  const health = healthAnswer(data);
  if (!health || health.name !== "Ostrel" || health.status !== "ok") throw new Error(UNEXPECTED_ANSWER);
  return health;
}

async function readSummary() {
  try {
    return summaryAnswer(await getAnswer(ROUTES.summary, ""));
  } catch (error) {
    if (failureOf(error) === "refused") throw new Error("Snapshot could not be loaded.");
    throw error;
  }
}

// The two requests of a load, asked for at once; the summary is the long wait, and a
// failed health check still decides what the page says. The page's start-up asks
// before the page is parsed, so the engine works while the browser reads the page.
export function beginLoad() {
  const answers = { summary: readSummary(), health: readHealth() };
  // Awaited by the load that takes them; until then a failure is no unhandled one.
  answers.summary.catch(() => {});
  answers.health.catch(() => {});
  return answers;
}

export async function load(answers = beginLoad()) {
  const refreshButton = $("refresh");
  if (refreshButton) refreshButton.disabled = true;
  setText("freshness", "Collecting");
  setServiceState("Checking", "warning", "Contacting " + HOST.engineAddress);
  try {
    const health = await answers.health;
    renderSummary(await answers.summary, health);
    renderLive();
    await loadSupportingData();
  } finally {
    if (refreshButton) refreshButton.disabled = false;
  }
}

// The latest refresh, so that one can wait for another to end before it starts.
let lastRefresh = Promise.resolve();

export function refresh(answers) {
  lastRefresh = (async () => {
    try {
      await load(answers);
    } catch (error) {
      renderError(error);
    }
  })();
  return lastRefresh;
}

export function refreshUnderWay() {
  return lastRefresh;
}

export function renderError(error) {
  const message = messageOf(error);
  document.body.classList.remove("stale");
  setServiceState("Service missing", "error", message);
  setText("freshness", "Stopped");
  setText("collection-state", "STOPPED");
  setText("snapshot-meta", "Start or install the Ostrel background service, then refresh this window.");
  setText("posture", "Service unavailable");
  setText("posture-detail", HOST.stoppedDetail);
  for (const id of [
    "endpoint-count",
    "listener-count",
    "exposed-count",
    "attributed-count",
    "scope-all",
    "scope-specific",
    "scope-loopback",
    "scope-unattributed",
    "collector",
    "duration",
    "slowest-stage",
    "host-platform",
  ]) {
    setText(id, "-");
  }
  state.model = createModel([]);
  state.selectedFingerprint = "";
  if (ROUTES.status) state.serviceStatus = { installed: false, state: "unavailable", mode: "", account: "", privileged: false, error: message };
  renderFindings([{ title: "Background service unavailable", detail: message, tone: "error" }]);
  renderRows();
  showMark("drift-content", "!", "Drift unavailable while the service is stopped.");
  showMark("firewall-content", "!", "Firewall inventory unavailable while the service is stopped.");
  timelineUnavailable("Timeline unavailable while the service is stopped.");
  renderServiceStatus(state.serviceStatus);
}
