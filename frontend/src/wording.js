// What the page calls things: the installed service and the operating system by the
// platform the engine's snapshots name ("windows", "linux"), an endpoint's owner, and
// the engine's wire texts reworded for people. The words for Windows are the
// product's own; on Linux the service is the systemd unit. Before a snapshot has come
// the platform is unknown, and the words name neither.
const WORDS = {
  windows: { service: "Windows service", system: "Windows" },
  linux: { service: "systemd service", system: "Linux" },
};
const UNKNOWN = { service: "service", system: "the operating system" };

export function platformWords(platform) {
  return Object.prototype.hasOwnProperty.call(WORDS, platform) ? WORDS[platform] : UNKNOWN;
}

// A PID of 0 (or none) is no process: the system holds the socket.
export function pidText(endpoint) {
  const pid = Number(endpoint.pid);
  return pid > 0 ? String(pid) : "-";
}

export function ownerText(endpoint) {
  const pid = Number(endpoint.pid);
  if (!(pid > 0)) return endpoint.process_name || "No process";
  return (endpoint.process_name || "unknown process") + " (PID " + pid + ")";
}

// The engine's scope names in its analysis texts ("TCP/445 on 0.0.0.0 is
// AllInterfaces"), as the page says them.
const SCOPE_NAMES = {
  AllInterfaces: "reachable on all interfaces",
  SpecificInterface: "bound to one interface",
  Loopback: "on loopback only",
  Unknown: "of unknown reach",
};

export function wireText(text) {
  return String(text ?? "").replace(/\bis (AllInterfaces|SpecificInterface|Loopback|Unknown)\b/g, (_, name) => "is " + SCOPE_NAMES[name]);
}
