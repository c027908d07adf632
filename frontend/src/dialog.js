// The protected action's dialog as a dialog: opening and closing it, keeping Tab inside
// it, and handing the focus back when it closes.
import { $ } from "./dom.js";

// What had the focus when the dialog opened gets it back when it closes, however it
// closes; when a reload has replaced that control, its like in the new inspector.
let dialogOpener = null;

export function showDialog() {
  const dialog = $("action-dialog");
  if (!dialog) return;
  if (!dialog.open) dialogOpener = document.activeElement;
  if (typeof dialog.showModal === "function") {
    if (!dialog.open) dialog.showModal();
  } else {
    dialog.setAttribute("open", "");
  }
}

export function closeDialog() {
  const dialog = $("action-dialog");
  if (!dialog) return;
  if (typeof dialog.close === "function") dialog.close();
  else dialog.removeAttribute("open");
}

export function currentOpener() {
  return dialogOpener;
}

export function returnFocus() {
  const opener = dialogOpener;
  dialogOpener = null;
  if (opener) focusLike(opener);
}

export function focusLike(control) {
  if (control.isConnected) return control.focus();
  const label = control.textContent;
  const same = Array.from(document.querySelectorAll("#inspector button")).find((button) => button.textContent === label);
  (same || $("inspector"))?.focus();
}

// Tab and Shift+Tab go round the open dialog's controls instead of leaving it for
// the browser's own.
export function trapFocus(event) {
  if (event.key !== "Tab") return;
  const dialog = event.currentTarget;
  const stops = Array.from(dialog.querySelectorAll("button, input, summary, [tabindex]:not([tabindex='-1'])")).filter(
    (node) => !node.disabled && node.getClientRects().length > 0,
  );
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}
