// The endpoint table's columns, how each one sorts, and the grouping by process. Pure
// functions, tested without a page.
import { localBinding, remoteBinding, scopeLabel } from "./format.js";
import { pidText } from "./wording.js";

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

function compareBinding(addressA, portA, addressB, portB) {
  return byText(addressKey(addressA), addressKey(addressB)) || number(portA) - number(portB);
}

export const COLUMNS = [
  { key: "protocol", label: "Protocol", value: (e) => String(e.protocol || "").toUpperCase(), compare: (a, b) => byText(text(a.protocol), text(b.protocol)) },
  {
    key: "local",
    label: "Local binding",
    value: localBinding,
    compare: (a, b) => compareBinding(a.local_addr, a.local_port, b.local_addr, b.local_port),
  },
  { key: "state", label: "State", value: (e) => e.state || "-", compare: (a, b) => byText(text(a.state), text(b.state)) },
  { key: "scope", label: "Scope", value: (e) => scopeLabel(e.scope)[0], compare: (a, b) => byText(text(a.scope), text(b.scope)) },
  { key: "pid", label: "PID", value: pidText, compare: (a, b) => number(a.pid) - number(b.pid) },
  { key: "process", label: "Process", value: (e) => e.process_name || "-", compare: (a, b) => byText(text(a.process_name), text(b.process_name)) },
  {
    key: "remote",
    label: "Remote",
    value: remoteBinding,
    compare: (a, b) => compareBinding(a.remote_addr, a.remote_port, b.remote_addr, b.remote_port),
  },
];
const BY_KEY = new Map(COLUMNS.map((column) => [column.key, column]));
export const columnOf = (key) => BY_KEY.get(key) || null;

// The order the summary gave: listeners first, by port, protocol, process.
function defaultOrder(a, b) {
  const la = String(a.state || "").toUpperCase() === "LISTENING";
  const lb = String(b.state || "").toUpperCase() === "LISTENING";
  if (la !== lb) return la ? -1 : 1;
  return number(a.local_port) - number(b.local_port) || byText(text(a.protocol), text(b.protocol)) || byText(text(a.process_name), text(b.process_name));
}

// Sorts in place by the column (ascending, or descending with dir "desc"); ties fall to
// the default order and then to the fingerprint, so that equal rows never swap places
// between two renders.
export function sortEndpoints(list, key, dir) {
  const column = columnOf(key);
  const sign = dir === "desc" ? -1 : 1;
  return list.sort(
    (a, b) =>
      (column ? sign * column.compare(a, b) : 0) || defaultOrder(a, b) || byText(String(a.fingerprint || ""), String(b.fingerprint || "")),
  );
}

export const processKey = (endpoint) => (Number(endpoint.pid) > 0 ? endpoint.process_name || "unknown process" : "No process");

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
