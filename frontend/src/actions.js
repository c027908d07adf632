// The protected actions: a firewall rule for a port, ending the process behind an
// endpoint, clearing Ostrel's rules. Each is previewed as a dry run first and applied
// only when confirmed; the session keeps a list of what it applied.
import { actionAnswer } from "./answers.js";
import { $, el, itemTag, setStatusLine, setText, showMark } from "./dom.js";
import { closeDialog, currentOpener, focusLike, showDialog } from "./dialog.js";
import { postAnswer } from "./fetch.js";
import { actionLabel, formatCount, formatTime, messageOf, present, upperFirst } from "./format.js";
import { ROUTES } from "./hosts.js";
import { MAX_HISTORY } from "./limits.js";
import { load, renderError } from "./load.js";
import { engineKnownUnprivileged } from "./overview.js";
import { state } from "./state.js";
import { platformWords } from "./wording.js";

function firewallBody(endpoint) {
  return {
    protocol: String(endpoint.protocol || "").toUpperCase(),
    port: Number(endpoint.local_port),
    direction: "Inbound",
    confirm: false,
    dryRun: true,
  };
}

export function openFirewallAction(name, endpoint) {
  const label = name.replace("-port", "").replace("-rule", "");
  const detail =
    String(endpoint.protocol || "").toUpperCase() + "/" + endpoint.local_port + " owned by " + (endpoint.process_name || "unknown process") + ".";
  openAction({ action: name, body: firewallBody(endpoint) }, "Preview " + label + " firewall rule", detail);
}

export function openTermination(endpoint) {
  const body = { pid: Number(endpoint.pid), fingerprint: endpoint.fingerprint, confirm: false, dryRun: true };
  const detail =
    "This will terminate PID " +
    endpoint.pid +
    " if its endpoint identity is still an exact match when you apply the action. " +
    (endpoint.process_name
      ? "The process owner is attributed."
      : "Ostrel could not attribute this endpoint; the operating system may deny termination without elevated permissions.");
  openAction({ action: "kill-process", body, endpoint }, "Review process termination", detail);
}

export function openCleanup() {
  openAction(
    { action: "remove-all-rules", body: { confirm: false, dryRun: true } },
    "Preview firewall cleanup",
    "This will target Ostrel-owned firewall rules only. Existing unrelated host rules must remain untouched.",
  );
}

function setActionStatus(text, tone) {
  setStatusLine("action-status", text, tone);
}

function actionFacts(action) {
  if (action.action === "kill-process") {
    const endpoint = action.endpoint || {};
    return [
      ["Process", endpoint.process_name || "Unknown owner"],
      ["PID", present(endpoint.pid) ? endpoint.pid : "-"],
      ["Binding", present(endpoint.local_addr) && present(endpoint.local_port) ? endpoint.local_addr + ":" + endpoint.local_port : "-"],
      ["State", endpoint.state || "-"],
      ["Identity", action.body.fingerprint ? "Fingerprint locked" : "Missing fingerprint"],
    ];
  }
  const body = action.body;
  const target = present(body.protocol) && present(body.port) ? body.protocol + "/" + body.port : "Ostrel-owned rules";
  return [
    ["Action", actionLabel(action.action)],
    ["Target", target],
  ];
}

function openAction(action, title, detail) {
  state.action = action;
  const termination = action.action === "kill-process";
  setText("action-title", title);
  setText("action-detail", detail);

  const facts = $("action-facts");
  if (facts) {
    const list = actionFacts(action).flatMap(([term, value]) => [el("dt", "", term), el("dd", "", value)]);
    if (facts.tagName === "DL") facts.replaceChildren(...list);
    else {
      const dl = el("dl");
      dl.append(...list);
      facts.replaceChildren(dl);
    }
  }

  const risk = $("action-risk");
  if (risk) {
    const words = platformWords(state.summary?.platform);
    risk.hidden = !termination;
    risk.textContent = termination
      ? engineKnownUnprivileged()
        ? "High impact: the current engine is not elevated. The preview can pass, but " +
          words.system +
          " may deny termination until the installed service is running."
        : "High impact: the selected process will be terminated immediately."
      : "";
  }

  setText("action-confirm-copy", termination ? "I understand this will terminate PID " + action.endpoint.pid + "." : "I understand this changes the host.");
  const submit = $("action-submit");
  if (submit) {
    submit.textContent = termination ? "Terminate process" : "Apply action";
    submit.disabled = false;
  }
  setActionStatus("Preparing a dry-run preview...", "pending");
  setText("action-preview", JSON.stringify(action.body, null, 2));
  const confirm = $("action-confirm");
  if (confirm) confirm.checked = false;

  showDialog();
  previewAction();
}

async function previewAction() {
  const action = state.action;
  if (!action) return;
  const submit = $("action-submit");
  if (submit) submit.disabled = true;
  setActionStatus("Checking the current endpoint identity...", "pending");
  setText("action-preview", "Requesting dry-run preview...");
  try {
    const data = await postAnswer(ROUTES.action + action.action, action.body, "Preview failed.");
    if (state.action !== action) return;
    setActionStatus(
      actionAnswer(data).status === "ready"
        ? "Preview passed. The action is ready for explicit confirmation."
        : "Preview passed. No host change has been made.",
      "ready",
    );
    setText("action-preview", JSON.stringify(data, null, 2));
    if (submit) submit.disabled = false;
  } catch (error) {
    if (state.action !== action) return;
    const message = messageOf(error);
    setActionStatus("Preview blocked: " + message, "error");
    setText("action-preview", message);
    if (submit) submit.disabled = true;
  }
}

function actionErrorMessage(error) {
  const message = messageOf(error) || "The action could not be completed.";
  const lower = message.toLowerCase();
  if (lower.includes("access is denied") || lower.includes("openprocess")) {
    const system = upperFirst(platformWords(state.summary?.platform).system);
    return engineKnownUnprivileged()
      ? system + " denied access because the current engine is not elevated. Start the installed Ostrel service, then retry."
      : system + " denied access to this process. It may be protected or owned by a stronger security boundary.";
  }
  return message;
}

function recordAction(name, message, ok) {
  const entry = { action: name, message, ok, at: new Date().toISOString() };
  state.actionHistory.unshift(entry);
  state.actionHistory.length = Math.min(state.actionHistory.length, MAX_HISTORY);
  renderActionHistory();
  return entry;
}

export function renderActionHistory() {
  setText("action-history-count", formatCount(state.actionHistory.length));
  const box = $("action-history-list");
  if (!box) return;
  if (state.actionHistory.length === 0) {
    showMark("action-history-list", "—", "No protected actions have been submitted.");
    return;
  }
  box.replaceChildren(
    ...state.actionHistory.map((entry) => {
      const item = el(itemTag(box), "action-history-item " + (entry.ok ? "success" : "failure"));
      item.append(
        el("span", "history-marker", entry.ok ? "OK" : "ERR"),
        el("strong", "history-action", actionLabel(entry.action)),
        el("span", "history-message", entry.message),
        el("time", "history-time", formatTime(entry.at)),
      );
      return item;
    }),
  );
}

async function applyAction() {
  const action = state.action;
  if (!action) return;
  const submit = $("action-submit");
  if (submit) submit.disabled = true;
  const body = { ...action.body, confirm: true, dryRun: false };
  let data;
  try {
    data = await postAnswer(ROUTES.action + action.action, body, "Action failed.");
  } catch (error) {
    const message = actionErrorMessage(error);
    recordAction(action.action, message, false);
    setActionStatus("Action blocked: " + message, "error");
    setText("action-detail", message);
    if (submit) submit.disabled = false;
    return;
  }
  // The host has changed by now: a reload that fails afterwards must not turn the
  // entry into a failure, or invite applying the same action a second time.
  const answer = actionAnswer(data);
  const message = answer.message || answer.status || answer.action || "Action completed.";
  const entry = recordAction(action.action, message, true);
  setActionStatus(answer.status === "terminated" ? "Process terminated." : "Action applied.", "ready");
  const opener = currentOpener();
  closeDialog();
  try {
    await load();
    // The reload rebuilt the inspector under the focus.
    if (opener && document.activeElement === document.body) focusLike(opener);
  } catch (error) {
    entry.message = message + " (refresh failed: " + (messageOf(error) || "no reason given") + ")";
    renderActionHistory();
    renderError(error);
  }
}

export function onActionSubmit(event) {
  // Only the submit button applies; the form's other buttons (Cancel, ×) close the
  // dialog through the form's own dialog method and send nothing.
  if (event.submitter !== $("action-submit")) return;
  event.preventDefault();
  const confirm = $("action-confirm");
  if (!confirm?.checked) {
    // A refusal that says nothing looks like a broken button.
    setActionStatus("Nothing was sent: tick \"" + ($("action-confirm-copy")?.textContent || "the confirmation") + "\" first.", "error");
    confirm?.focus();
    return;
  }
  applyAction();
}
