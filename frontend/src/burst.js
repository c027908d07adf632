// A batch of live events as timeline lines: a few events each get a line of their
// own, a burst of one kind from one process gets one line that counts them ("2,500
// connections opened by python3"), so a storm of sockets never buries the timeline.
// Pure functions, tested without a page.
import { formatCount } from "./format.js";

// From this many events of one kind by one process in one batch, they are counted.
export const BURST_MIN = 6;

const VERBS = { socket_opened: "opened", socket_closed: "closed", socket_state_changed: "changed state" };

function nounOf(socket) {
  return String(socket.state || "").toUpperCase() === "LISTENING" ? "listener" : String(socket.protocol || "").toLowerCase() === "udp" ? "UDP socket" : "connection";
}

function ownerOf(socket) {
  return Number(socket.pid) > 0 ? socket.process_name || "PID " + socket.pid : "no process";
}

function burstLine(event, count) {
  const socket = event.socket || {};
  return {
    at: event.at,
    type: "burst",
    severity: event.type === "socket_opened" && socket.scope === "all_interfaces" && nounOf(socket) === "listener" ? "high" : "info",
    message: formatCount(count) + " " + nounOf(socket) + "s " + (VERBS[event.type] || "changed") + " by " + ownerOf(socket),
    fingerprint: "",
    count,
  };
}

// Runs of events of one kind by one process across batches: while a run goes on (its
// events no further apart than `windowMs`), its first few events have a line each;
// from the `min`th on, one line counts the whole run and takes the place of those
// lines and of its own earlier count. `take` returns the lines to add, newest first,
// and the earlier lines to drop.
export function createRuns({ min = BURST_MIN, windowMs = 3000 } = {}) {
  const runs = new Map();
  return function take(events, entryOf, now) {
    for (const [key, run] of runs) if (now - run.last > windowMs) runs.delete(key);
    const groups = new Map();
    for (const event of events) {
      const socket = event.socket && typeof event.socket === "object" ? event.socket : {};
      const key = event.type + "\u0000" + nounOf(socket) + "\u0000" + ownerOf(socket);
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(event);
    }
    const add = [];
    const drop = new Set();
    for (const [key, members] of groups) {
      let run = runs.get(key);
      if (!run) {
        run = { count: 0, singles: [], line: null, last: now };
        runs.set(key, run);
      }
      run.count += members.length;
      run.last = now;
      if (run.count < min) {
        for (const event of members) {
          const entry = entryOf(event);
          if (!entry) continue;
          run.singles.push(entry);
          add.push(entry);
        }
        continue;
      }
      for (const single of run.singles) drop.add(single);
      run.singles = [];
      if (run.line) drop.add(run.line);
      run.line = burstLine(members[members.length - 1], run.count);
      add.push(run.line);
    }
    // Newest first, as the timeline shows them; within a batch, the order of arrival.
    return { add: add.reverse(), drop };
  };
}

// The engine's timeline records of socket events ("socket_opened TCP/8080 (node).")
// the same way: the records of one kind by one process within `windowMs` of the run's
// first, however interleaved with others, are one line where the first of them was.
const RECORD = /^(socket_opened|socket_closed|socket_state_changed) (\w+)\/\d+ \((.*)\)\.$/;

export function summariseRecords(lines, windowMs = 2000) {
  const runs = new Map();
  const runOf = new Map();
  for (const line of lines) {
    const match = line.type === "socket" ? RECORD.exec(line.message || "") : null;
    if (!match) continue;
    const key = match[1] + "\u0000" + match[2] + "\u0000" + match[3];
    const at = Date.parse(line.at);
    let run = runs.get(key);
    if (!run || !(Math.abs(at - run.at) <= windowMs)) {
      run = { at, match, members: [] };
      runs.set(key, run);
    }
    run.members.push(line);
    runOf.set(line, run);
  }
  const out = [];
  for (const line of lines) {
    const run = runOf.get(line);
    if (!run || run.members.length < BURST_MIN) out.push(line);
    else if (run.members[0] === line) {
      const [, type, protocol, owner] = run.match;
      out.push({
        ...line,
        type: "burst",
        severity: run.members.some((member) => member.severity === "high") ? "high" : line.severity,
        message: formatCount(run.members.length) + " " + protocol + " sockets " + (VERBS[type] || "changed") + " by " + (owner || "no process"),
        count: run.members.length,
      });
    }
  }
  return out;
}
