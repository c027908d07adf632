// The endpoint table's columns, how each one sorts, and the grouping by process. Pure
// functions, tested without a page.

const text = (value) => String(value ?? "").toLowerCase();
const number = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? n : -1;
};
const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Addresses sort by their bytes' order as far as text allows: IPv4 before IPv6, each
// numerically, then the port.
function addressKey(address) {
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(String(address || ""));
  if (v4) return "4" + v4.slice(1).map((part) => part.padStart(3, "0")).join(".");
  return "6" + text(address);
}

const bindingKey = (address, port) => addressKey(address) + "|" + String(number(port) + 1).padStart(6, "0");

// Each column's sort key is a number or a text, worked out once per endpoint and sort.
export const COLUMNS = [
  { key: "protocol", label: "Protocol", sortKey: (e) => text(e.protocol) },
  { key: "local", label: "Local binding", sortKey: (e) => bindingKey(e.local_addr, e.local_port) },
  { key: "state", label: "State", sortKey: (e) => text(e.state) },
  { key: "scope", label: "Scope", sortKey: (e) => text(e.scope) },
  { key: "pid", label: "PID", sortKey: (e) => number(e.pid) },
  { key: "process", label: "Process", sortKey: (e) => text(e.process_name) },
  { key: "remote", label: "Remote", sortKey: (e) => bindingKey(e.remote_addr, e.remote_port) },
];
const BY_KEY = new Map(COLUMNS.map((column) => [column.key, column]));
const columnOf = (key) => BY_KEY.get(key) || null;

// Ties fall to the order the summary gave (listeners first, by port, protocol,
// process) and then to the fingerprint, so that equal rows never swap places between
// two renders.
const tieKeys = (e) => [String(e.state || "").toUpperCase() === "LISTENING" ? 0 : 1, number(e.local_port), text(e.protocol), text(e.process_name), String(e.fingerprint || "")];

// Sorts in place by the column (ascending, or descending with dir "desc").
export function sortEndpoints(list, key, dir) {
  const column = columnOf(key);
  const sign = dir === "desc" ? -1 : 1;
  const decorated = list.map((endpoint) => ({ first: column ? column.sortKey(endpoint) : 0, ties: tieKeys(endpoint), endpoint }));
  decorated.sort((a, b) => {
    const first = byText(a.first, b.first);
    if (first !== 0) return sign * first;
    for (let i = 0; i < a.ties.length; i++) {
      const tie = byText(a.ties[i], b.ties[i]);
      if (tie !== 0) return tie;
    }
    return 0;
  });
  for (let i = 0; i < decorated.length; i++) list[i] = decorated[i].endpoint;
  return list;
}

const processKey = (endpoint) => (Number(endpoint.pid) > 0 ? endpoint.process_name || "unknown process" : "No process");

// The table's lines: with grouping, a heading line per process (by name, "No process"
// last) before its endpoints in the sorted order; without, the endpoints alone.
export function tableLines(sorted, grouped) {
  if (!grouped) return sorted.map((endpoint) => ({ endpoint }));
  const groups = new Map();
  for (const endpoint of sorted) {
    const name = processKey(endpoint);
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(endpoint);
  }
  const names = Array.from(groups.keys()).sort((a, b) => (a === "No process") - (b === "No process") || byText(a.toLowerCase(), b.toLowerCase()));
  const lines = [];
  for (const name of names) {
    const members = groups.get(name);
    lines.push({ group: name, count: members.length });
    for (const endpoint of members) lines.push({ endpoint });
  }
  return lines;
}
