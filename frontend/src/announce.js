// A new listener on all interfaces is told at the top of the page, whatever view is
// open, until the user dismisses it or looks at it: it is the one change a person
// watching the machine must not miss. (The desktop program tells it as a desktop
// notification too, from the event stream it relays.)
import { $, el } from "./dom.js";
import { ownerText } from "./wording.js";

let opener = null;
// Start-up hands in how to show an endpoint (the table's selection and its view).
export function useEndpointOpener(open) {
  opener = open;
}

export function announceListeners(endpoints) {
  const box = $("listener-alert");
  if (!box || endpoints.length === 0) return;
  const first = endpoints[0];
  const binding = first.local_addr + ":" + first.local_port;
  const text =
    endpoints.length === 1
      ? "New listener on all interfaces: " + ownerText(first) + " on " + binding + "."
      : endpoints.length + " new listeners on all interfaces, among them " + ownerText(first) + " on " + binding + ".";
  const show = el("button", "quiet-button", "Inspect");
  show.type = "button";
  show.addEventListener("click", () => {
    box.hidden = true;
    opener?.(first.fingerprint);
  });
  const dismiss = el("button", "quiet-button", "Dismiss");
  dismiss.type = "button";
  dismiss.addEventListener("click", () => (box.hidden = true));
  box.replaceChildren(el("strong", "alert-text", text), show, dismiss);
  box.hidden = false;
}
