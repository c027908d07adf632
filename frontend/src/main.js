// The dashboard's start-up. Everything the page knows comes from the program that
// serves it, as same-origin requests: the desktop program's "/service/" routes in its
// window, or the engine's own routes when the engine serves the page to a browser
// (hosts.js). The page never polls; only the live event stream brings news between
// loads. This module only wires the controls to the modules that do the work.
import { onActionSubmit, openCleanup, openFirewallAction, openTermination, renderActionHistory } from "./actions.js";
import { controlService, saveBaseline } from "./commands.js";
import { returnFocus, trapFocus } from "./dialog.js";
import { $, on } from "./dom.js";
import { clearHistoryFilters, fillHistoryTypes, historyPage, historyTabKeydown, onHistorySubmit, selectHistoryTab } from "./history.js";
import { HOST, ROUTES } from "./hosts.js";
import { useEndpointOpener } from "./announce.js";
import { inspectEndpoint, rememberInAddress, restoreFromAddress, wireControls } from "./controls.js";
import { useExposureHandlers } from "./exposure.js";
import { useActionOpeners } from "./inspector.js";
import { subscribeEvents } from "./live.js";
import { beginLoad, refresh } from "./load.js";
import { refreshRules, renderDesktopOnlyControls, runAnalysis, toggleRawSnapshot } from "./overview.js";
import { renderRows, wireTable } from "./table.js";
import { loadOlder, renderTimeline } from "./timeline.js";
import { navButtons, navKeydown, setView } from "./views.js";

function registerHandlers() {
  on("refresh", "click", () => refresh());
  for (const button of navButtons()) {
    button.addEventListener("click", () => {
      setView(button.dataset.view);
      rememberInAddress();
    });
    button.addEventListener("keydown", navKeydown);
  }
  on("show-raw", "click", toggleRawSnapshot);
  on("run-analysis", "click", runAnalysis);
  wireControls();
  wireTable();
  on("timeline-older", "click", loadOlder);
  on("save-baseline", "click", saveBaseline);
  on("refresh-rules", "click", refreshRules);
  on("remove-all-rules", "click", openCleanup);
  for (const operation of ["start", "restart", "repair"]) {
    const button = $("service-" + operation);
    if (button && ROUTES.control) button.addEventListener("click", () => controlService(operation, button));
  }
  on("history-form", "submit", onHistorySubmit);
  on("history-clear", "click", clearHistoryFilters);
  on("history-newer", "click", () => historyPage(-1));
  on("history-older", "click", () => historyPage(1));
  for (const tab of document.querySelectorAll("[data-history-tab]")) {
    tab.addEventListener("click", () => selectHistoryTab(tab.dataset.historyTab));
    tab.addEventListener("keydown", historyTabKeydown);
  }
  on("action-form", "submit", onActionSubmit);
  on("action-dialog", "close", returnFocus);
  on("action-dialog", "keydown", trapFocus);
}

// Everything that needs the page's elements, once the page is parsed.
function start(firstAnswers) {
  useActionOpeners({ firewall: openFirewallAction, terminate: openTermination });
  useEndpointOpener(inspectEndpoint);
  useExposureHandlers({ inspect: inspectEndpoint, block: (endpoint) => openFirewallAction("block-port", endpoint) });
  const firstView = restoreFromAddress();
  // A link within the page (another address after "#") opens its view and filters.
  window.addEventListener("hashchange", () => {
    setView(restoreFromAddress());
    renderRows();
    renderTimeline();
  });
  registerHandlers();
  for (const node of document.querySelectorAll(".version-kind")) node.textContent = HOST.kind;
  if (!ROUTES.control) renderDesktopOnlyControls();
  fillHistoryTypes();
  setView(firstView);
  refresh(firstAnswers);
  renderActionHistory();
  subscribeEvents();
}

// The script runs from the page's head: the engine's answers, the long wait of a load,
// are asked for while the browser is still reading and drawing the page.
const firstAnswers = beginLoad();
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => start(firstAnswers), { once: true });
else start(firstAnswers);
