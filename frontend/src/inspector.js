// The inspector of the selected endpoint: who owns it, how far it reaches, the texts
// to copy, and the previews of the protected actions. An endpoint that closed while
// selected stays shown, marked closed, with its actions disabled: there is nothing
// left to act on.
import { copyButton } from "./copy.js";
import { $, el } from "./dom.js";
import { formatTime, isListener, isPassing, localBinding, remoteBinding, scopeLabel } from "./format.js";
import { pidText } from "./wording.js";

// The inspector's buttons open the protected actions. That module reloads the page,
// and with it the table, after an action: start-up hands its openers in here, so that
// the modules do not import each other in a circle.
let actionOpeners = null;
export function useActionOpeners(openers) {
  actionOpeners = openers;
}

function inspectorSentence(endpoint) {
  const who = Number(endpoint.pid) > 0 ? endpoint.process_name || "unknown process" : "No process";
  if (endpoint.closed) return who + " no longer holds this endpoint: it closed" + (endpoint.closedAt ? " at " + formatTime(endpoint.closedAt) : "") + ".";
  if (isPassing(endpoint)) return "This connection is closing; the system holds it for a while and no program acts on it any more.";
  if (isListener(endpoint) && endpoint.scope === "all_interfaces") {
    return who + " is listening beyond loopback. Confirm whether this should be reachable from the network.";
  }
  if (endpoint.scope === "loopback") return who + " is bound to loopback only. This is typically local-machine exposure.";
  return who + " is using this local binding in the current snapshot.";
}

function fact(details, term, value, copyWhat) {
  const dd = el("dd", "", value);
  if (copyWhat && value !== "-") dd.append(copyButton(value, copyWhat));
  details.append(el("dt", "", term), dd);
}

export function renderInspector(endpoint) {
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
  fact(details, "Protocol", String(endpoint.protocol || "").toUpperCase());
  fact(details, "State", endpoint.closed ? "Closed" : endpoint.state || "-");
  fact(details, "Scope", scopeLabel(endpoint.scope)[0]);
  fact(details, "PID", pidText(endpoint));
  fact(details, "Process", Number(endpoint.pid) > 0 ? endpoint.process_name || "unknown" : "No process");
  fact(details, "Executable", endpoint.exe_path || "-", "executable path");
  fact(details, "Remote", remoteBinding(endpoint), "remote binding");
  fact(details, "Fingerprint", endpoint.fingerprint || "-");

  const buttons = el("div", "inspector-actions");
  const opener = (label, handler, disabled) => {
    const button = el("button", "quiet-button", label);
    button.type = "button";
    button.disabled = Boolean(disabled);
    button.addEventListener("click", handler);
    buttons.append(button);
  };
  const gone = Boolean(endpoint.closed);
  // A connection on its way out has no port of its own left to block or allow.
  if (!isPassing(endpoint)) {
    opener("Preview block", () => actionOpeners.firewall("block-port", endpoint), gone);
    opener("Preview allow", () => actionOpeners.firewall("allow-port", endpoint), gone);
  }
  opener("Preview remove", () => actionOpeners.firewall("remove-rule", endpoint), gone);
  // PIDs up to 4 are the kernel's own; the engine refuses them anyway. A TIME_WAIT
  // connection is the kernel's alone: the owner it shows (as the kernel's events told
  // it) closed it already, and ending that process would not end it.
  const kernelHeld = String(endpoint.state || "").toUpperCase() === "TIME_WAIT";
  opener("Preview terminate", () => actionOpeners.terminate(endpoint), gone || kernelHeld || !(Number(endpoint.pid) > 4));

  const binding = el("div", "inspector-binding-row");
  binding.append(el("span", "inspector-binding mono", localBinding(endpoint)), copyButton(localBinding(endpoint), "local binding"));
  const caption = el("p", "caption", gone ? "Inspector · closed" : "Inspector");
  const focused = box.contains(document.activeElement) ? document.activeElement.textContent : null;
  box.classList.toggle("closed", gone);
  box.replaceChildren(
    caption,
    binding,
    el("p", "inspector-summary", inspectorSentence(endpoint)),
    details,
    el(
      "p",
      "inspector-note",
      gone
        ? "Its actions are disabled: the endpoint is gone. Select another row to act."
        : "Actions are protected. Review the endpoint identity and preview before any host change is submitted.",
    ),
    buttons,
  );
  // The same action of the new endpoint keeps the keyboard's place.
  if (focused !== null) (Array.from(buttons.children).find((button) => button.textContent === focused) || box).focus();
}
