// What the page calls the installed service and the operating system, by the platform
// the engine's snapshots name ("windows", "linux"). The words for Windows are the
// product's own; on Linux the service is the systemd unit. Before a snapshot has come
// the platform is unknown, and the words name neither.
const WORDS = {
  windows: { service: "Windows service", system: "Windows" },
  linux: { service: "systemd service", system: "Linux" },
};
const UNKNOWN = { service: "service", system: "the operating system" };

export function platformWords(platform) {
  return WORDS[platform] || UNKNOWN;
}
