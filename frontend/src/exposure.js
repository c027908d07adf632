// The Exposure view's list of the listeners reachable on all interfaces, each with its
// owner and its actions: inspect it in the table, or preview blocking its port.
import { $, el, showMark } from "./dom.js";
import { exposedListeners } from "./model.js";
import { state } from "./state.js";
import { ownerText } from "./wording.js";

const MAX_EXPOSED = 50;
let handlers = null;
// Start-up hands in how to inspect an endpoint and how to preview a block.
export function useExposureHandlers(given) {
  handlers = given;
}

export function renderExposedList() {
  const box = $("exposed-list");
  if (!box || !state.model) return;
  const listeners = exposedListeners(state.model);
  if (listeners.length === 0) {
    showMark("exposed-list", "✓", "No listener is reachable on all interfaces.");
    return;
  }
  const items = listeners.slice(0, MAX_EXPOSED).map((endpoint) => {
    const item = el("li", "exposed-item");
    const binding = endpoint.local_addr + ":" + endpoint.local_port;
    const inspect = el("button", "quiet-button", "Inspect");
    inspect.type = "button";
    inspect.setAttribute("aria-label", "Inspect " + String(endpoint.protocol || "").toUpperCase() + " " + binding);
    inspect.addEventListener("click", () => handlers?.inspect(endpoint.fingerprint));
    const block = el("button", "quiet-button", "Preview block");
    block.type = "button";
    block.setAttribute("aria-label", "Preview blocking port " + endpoint.local_port);
    block.addEventListener("click", () => handlers?.block(endpoint));
    item.append(
      el("span", "exposed-binding mono", String(endpoint.protocol || "").toUpperCase() + " " + binding),
      el("span", "exposed-owner", ownerText(endpoint)),
      inspect,
      block,
    );
    return item;
  });
  if (listeners.length > MAX_EXPOSED) items.push(el("li", "exposed-more", listeners.length - MAX_EXPOSED + " more in the Endpoints view."));
  box.replaceChildren(...items);
}
