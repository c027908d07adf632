// How the page writes numbers, times, bindings and labels. Pure functions of their
// arguments (the browser's locale aside), so they are tested without a page.

export function formatCount(value) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toLocaleString();
}

export function formatMs(value) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toFixed(1) + " ms";
}

export function formatTime(value) {
  if (!value) return "--:--:--";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "--:--:--";
  return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// History reaches back for days: the date as well as the time.
export function formatDateTime(value) {
  if (value === undefined || value === null || value === "") return "-";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "-";
  return date.toLocaleString(undefined, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
}

export function plural(count, word) {
  return count + " " + word + (count === 1 ? "" : "s");
}

export function upperFirst(text) {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

export function actionLabel(name) {
  return String(name || "action")
    .split("-")
    .map(upperFirst)
    .join(" ");
}

export function messageOf(error) {
  if (error && typeof error.message === "string") return error.message;
  return error ? String(error) : "";
}

export function sentence(text) {
  return /[.!?]$/.test(text) ? text : text + ".";
}

export const present = (value) => value !== undefined && value !== null && value !== "";

// A scope's label and the tone of its pill.
export function scopeLabel(scope) {
  switch (scope) {
    case "all_interfaces":
      return ["All interfaces", "watch"];
    case "specific_interface":
      return ["Specific", "info"];
    case "loopback":
      return ["Loopback", "stable"];
    default:
      return [scope || "Unknown", "info"];
  }
}

export const isListener = (endpoint) => String(endpoint.state || "").toUpperCase() === "LISTENING";

// A TCP connection on its way out (TIME_WAIT and the like): the system holds it for a
// while after its program closed it, so it has no port to act on. A capture finds no
// owner for a TIME_WAIT; the kernel's events name the one that closed it.
const PASSING_STATES = new Set(["TIME_WAIT", "CLOSE_WAIT", "FIN_WAIT1", "FIN_WAIT2", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSING", "LAST_ACK", "CLOSED"]);
export const isPassing = (endpoint) => PASSING_STATES.has(String(endpoint.state || "").toUpperCase());

export function localBinding(endpoint) {
  return (endpoint.local_addr || "*") + ":" + (endpoint.local_port || 0);
}

// A listener or an unconnected socket has no peer, whatever placeholder address the
// system reports for it ("0.0.0.0:0", ":::0"): it shows none.
export function remoteBinding(endpoint) {
  if (!(Number(endpoint.remote_port) > 0)) return "-";
  return (endpoint.remote_addr || "*") + ":" + (endpoint.remote_port || 0);
}

// A connection's two ends; a listener, whose peer has no port, only its own.
export function socketEnds(socket) {
  return localBinding(socket) + (Number(socket.remote_port) > 0 ? " → " + remoteBinding(socket) : "");
}
