// Exports and the timeline's burst lines: a CSV a spreadsheet opens safely whatever a
// program called itself, and a storm of sockets told in one line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRuns, summariseRecords } from "../src/burst.js";
import { csvCell, endpointsCsv, endpointsJson } from "../src/export.js";

test("CSV cells that would be formulas are neutralised, and quoting holds", () => {
  const cases = [
    ["=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"],
    ["+1", "'+1"],
    ["-2+3", "'-2+3"],
    ["@SUM(A1)", "'@SUM(A1)"],
    ["\tx", "'\tx"],
    ["\rx", "\"'\rx\""],
    ['say "hi", then', '"say ""hi"", then"'],
    ["line\nbreak", '"line\nbreak"'],
    ["python3", "python3"],
    [-1, "-1"],
    [null, ""],
  ];
  for (const [value, cell] of cases) assert.equal(csvCell(value), cell, JSON.stringify(value));
  const csv = endpointsCsv([{ protocol: "tcp", local_addr: "0.0.0.0", local_port: 80, pid: 7, process_name: "=evil", exe_path: "/x,y" }]);
  assert.equal(csv.split("\r\n")[0], "protocol,local_addr,local_port,remote_addr,remote_port,state,scope,pid,process_name,exe_path,fingerprint");
  assert.equal(csv.split("\r\n")[1], "tcp,0.0.0.0,80,,,,,7,'=evil,\"/x,y\",");
  const json = JSON.parse(endpointsJson([{ protocol: "udp", local_port: 53, secret: "no" }]));
  assert.equal(json[0].protocol, "udp");
  assert.equal(json[0].pid, null);
  assert.equal("secret" in json[0], false);
});

test("a burst of one kind by one process is one line; a few events keep a line each", () => {
  const event = (type, port, name = "python3", extra = {}) => ({
    type,
    fingerprint: "f" + port,
    at: "2026-12-17T10:00:00Z",
    socket: { protocol: "tcp", local_port: port, state: "ESTABLISHED", pid: 9, process_name: name, scope: "loopback", ...extra },
  });
  const entryOf = (e) => ({ type: e.type, message: e.type + " " + e.socket.local_port });
  const take = createRuns({ min: 6, windowMs: 3000 });
  const opened = Array.from({ length: 2500 }, (_, i) => event("socket_opened", 40000 + i));
  const few = [event("socket_closed", 1, "nginx"), event("socket_closed", 2, "nginx")];
  const listener = event("socket_opened", 8080, "node", { state: "LISTENING", scope: "all_interfaces" });
  const first = take([...opened, ...few, listener], entryOf, 0);
  assert.deepEqual(
    first.add.map((line) => line.message),
    ["socket_opened 8080", "socket_closed 2", "socket_closed 1", (2500).toLocaleString() + " connections opened by python3"],
  );
  assert.equal(first.drop.size, 0);
  // The run goes on in the next batch: one line with the whole count replaces it.
  const more = take([event("socket_opened", 1)], entryOf, 500);
  assert.equal(more.add[0].message, (2501).toLocaleString() + " connections opened by python3");
  assert.ok(more.drop.has(first.add[3]));

  // A run that trickles in over batches: its first lines give way to one count.
  const trickle = (from) => [0, 1, 2].map((i) => event("socket_closed", 50000 + from + i, "node"));
  const a = take(trickle(0), entryOf, 1000);
  assert.equal(a.add.length, 3);
  const b = take(trickle(3), entryOf, 2000);
  assert.deepEqual(
    b.add.map((line) => line.message),
    ["6 connections closed by node"],
  );
  assert.ok(a.add.every((line) => b.drop.has(line)) && b.drop.size === 3, "the run's single lines give way");
  const c = take(trickle(6), entryOf, 2500);
  assert.equal(c.add[0].message, "9 connections closed by node");
  assert.ok(c.drop.has(b.add[0]), "the earlier count gives way");
  // After a pause longer than the window, a new run starts with lines of its own.
  assert.equal(take(trickle(9), entryOf, 9000).add.length, 3);

  const listeners = Array.from({ length: 6 }, (_, i) => event("socket_opened", 9000 + i, "node", { state: "LISTENING", scope: "all_interfaces" }));
  const [burst] = createRuns()(listeners, () => null, 0).add;
  assert.equal(burst.message, "6 listeners opened by node");
  assert.equal(burst.severity, "high");
});

test("a run of the engine's socket records by one process is one line, others stay", () => {
  const record = (message, severity = "info", at = "2026-12-17T10:00:00Z") => ({ type: "socket", severity, message, at });
  const lines = [
    record("Baseline saved to x.", "info"),
    ...Array.from({ length: 7 }, (_, i) => record(`socket_closed TCP/${40000 + i} (python3).`)),
    record("socket_opened TCP/8080 (node).", "high"),
    ...Array.from({ length: 3 }, (_, i) => record(`socket_closed TCP/${50000 + i} ().`)),
  ];
  lines[0].type = "baseline";
  assert.deepEqual(
    summariseRecords(lines).map((line) => line.message),
    ["Baseline saved to x.", "7 TCP sockets closed by python3", "socket_opened TCP/8080 (node).", "socket_closed TCP/50000 ().", "socket_closed TCP/50001 ().", "socket_closed TCP/50002 ()."],
  );
});

test("interleaved records of two processes are a line each, and records far apart stay apart", () => {
  const record = (message, at) => ({ type: "socket", severity: "info", message, at });
  const lines = [];
  for (let i = 0; i < 6; i++) {
    lines.push(record(`socket_opened TCP/${40000 + i} (node).`, "2026-12-17T10:00:01Z"));
    lines.push(record(`socket_closed TCP/${50000 + i} ().`, "2026-12-17T10:00:01Z"));
  }
  const late = Array.from({ length: 3 }, (_, i) => record(`socket_opened TCP/${41000 + i} (node).`, "2026-12-17T09:00:00Z"));
  assert.deepEqual(
    summariseRecords([...lines, ...late]).map((line) => line.message),
    ["6 TCP sockets opened by node", "6 TCP sockets closed by no process", ...late.map((line) => line.message)],
  );
});
