// The endpoint search: free words match what the table shows of a row (bindings as
// "address:port", process, PID, state, protocol, scope), field filters narrow by one
// field. Pure functions, tested without a page.
//
//   port:443     the local or the remote port
//   pid:1234     the owning process
//   proc:python  the process name (or its path) contains it
//   scope:all    all (all interfaces), specific (one interface), loopback, unknown
import { localBinding, remoteBinding, scopeLabel } from "./format.js";
import { pidText } from "./wording.js";

const SCOPES = {
  all: "all_interfaces",
  all_interfaces: "all_interfaces",
  specific: "specific_interface",
  specific_interface: "specific_interface",
  one: "specific_interface",
  loopback: "loopback",
  local: "loopback",
  unknown: "",
};
export const FIELDS = ["port", "pid", "proc", "scope"];

// { words, port, pid, proc, scope, errors }: each field holds its wanted value or
// null; an unreadable value is an error, said to the user, and filters nothing.
export function parseQuery(text) {
  const query = { words: [], port: null, pid: null, proc: null, scope: null, errors: [] };
  for (const token of String(text || "").trim().toLowerCase().split(/\s+/).filter(Boolean)) {
    const field = /^([a-z]+):(.*)$/.exec(token);
    if (!field || !FIELDS.includes(field[1])) {
      query.words.push(token);
      continue;
    }
    const [, name, value] = field;
    if (value === "") {
      query.errors.push(name + ": needs a value");
    } else if (name === "port" || name === "pid") {
      if (/^\d{1,10}$/.test(value)) query[name] = Number(value);
      else query.errors.push(name + ": takes a number, not \"" + value + "\"");
    } else if (name === "scope") {
      if (Object.prototype.hasOwnProperty.call(SCOPES, value)) query.scope = SCOPES[value];
      else query.errors.push("scope: takes all, specific, loopback or unknown");
    } else {
      query.proc = value;
    }
  }
  return query;
}

// What the table shows of an endpoint, lower-cased, for the free words.
export function shownText(endpoint) {
  return [
    String(endpoint.protocol || ""),
    localBinding(endpoint),
    remoteBinding(endpoint),
    endpoint.state || "",
    scopeLabel(endpoint.scope)[0],
    pidText(endpoint),
    endpoint.process_name || "",
    endpoint.exe_path || "",
  ]
    .join(" ")
    .toLowerCase();
}

// `textOf` gives the endpoint's shown text, asked for only when there are words.
export function matchesQuery(endpoint, query, textOf = shownText) {
  if (query.port !== null && Number(endpoint.local_port) !== query.port && Number(endpoint.remote_port) !== query.port) return false;
  if (query.pid !== null && Number(endpoint.pid) !== query.pid) return false;
  if (query.proc !== null) {
    const owner = (String(endpoint.process_name || "") + " " + String(endpoint.exe_path || "")).toLowerCase();
    if (!owner.includes(query.proc)) return false;
  }
  if (query.scope !== null) {
    const scope = endpoint.scope || "";
    if (query.scope === "" ? ["all_interfaces", "specific_interface", "loopback"].includes(scope) : scope !== query.scope) return false;
  }
  if (query.words.length === 0) return true;
  const text = textOf(endpoint);
  for (const word of query.words) if (!text.includes(word)) return false;
  return true;
}
