// Copy buttons for the texts a user pastes elsewhere: addresses and paths. The
// clipboard API needs a secure context, which loopback and the desktop's own scheme
// are; where it is refused the older selection copy is tried, and the outcome is said.
import { el, setText } from "./dom.js";

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = el("textarea", "visually-hidden");
    area.value = text;
    document.body.append(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    area.remove();
    return done;
  }
}

export function copyButton(text, what) {
  const button = el("button", "copy-button", "Copy");
  button.type = "button";
  button.setAttribute("aria-label", "Copy " + what);
  button.title = "Copy " + what;
  button.addEventListener("click", async () => {
    const done = await copyText(String(text));
    button.textContent = done ? "Copied" : "Copy failed";
    setText("live-announcer", done ? "Copied " + what + ": " + text : "The " + what + " could not be copied.");
    setTimeout(() => (button.textContent = "Copy"), 1500);
  });
  return button;
}
