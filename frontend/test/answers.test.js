// The readers of the engine's answers: each key read in both its spellings where the
// engine's records have two, lists that are always lists, and anything that is not the
// expected shape read as "nothing there" rather than thrown on.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  compareAnswer,
  controlAnswer,
  eventFrame,
  healthAnswer,
  historyAnswer,
  listenersAnswer,
  metricsAnswer,
  naiAnswer,
  rulesAnswer,
  serviceStatusAnswer,
  sightingsAnswer,
  summaryAnswer,
  timelineAnswer,
} from "../src/answers.js";

const NOT_OBJECTS = [null, undefined, "text", 7, true];

test("answers that are not objects read as empty", () => {
  for (const data of NOT_OBJECTS) {
    assert.equal(healthAnswer(data), null);
    assert.deepEqual(summaryAnswer(data), { endpoints: [], findings: [] });
    assert.deepEqual(rulesAnswer(data), { rules: null });
    assert.deepEqual(metricsAnswer(data), { history: null });
    assert.deepEqual(naiAnswer(data), { findings: [] });
    assert.deepEqual(compareAnswer(data), { changes: null, baselineAt: null });
    assert.deepEqual(timelineAnswer(data), { events: null });
    assert.equal(eventFrame(data), null);
    assert.deepEqual(historyAnswer(data), { rows: [], next: null });
    assert.deepEqual(sightingsAnswer(data), { rows: [], next: null });
    assert.deepEqual(controlAnswer(data), { service: null });
  }
  assert.equal(serviceStatusAnswer(null), null);
});

test("the summary keeps its own keys and makes its lists lists", () => {
  const summary = summaryAnswer({ platform: "linux", hostname: "box", endpoints: "many", findings: [{ title: "t" }] });
  assert.deepEqual(summary, { platform: "linux", hostname: "box", endpoints: [], findings: [{ title: "t" }] });
});

test("rules are read in either casing of their keys", () => {
  const fields = { name: "ostrel-block-tcp-22", action: "block", direction: "in", protocol: "TCP", port: 22 };
  const pascal = { Name: fields.name, Action: fields.action, Direction: fields.direction, Protocol: fields.protocol, Port: fields.port };
  assert.deepEqual(rulesAnswer({ rules: [fields] }), { rules: [fields] });
  assert.deepEqual(rulesAnswer({ Rules: [pascal] }), { rules: [fields] });
  // A list of one casing inside an answer of the other is still read.
  assert.deepEqual(rulesAnswer({ rules: [pascal] }), { rules: [fields] });
  assert.deepEqual(rulesAnswer({ rules: [] }), { rules: [] });
  assert.deepEqual(rulesAnswer({ rules: [null] }).rules[0], { name: undefined, action: undefined, direction: undefined, protocol: undefined, port: undefined });
});

test("analysis findings take their tone from the severity in either casing", () => {
  const cases = [
    [{ Severity: "Critical" }, "error"],
    [{ severity: "HIGH" }, "error"],
    [{ Severity: "Medium" }, "watch"],
    [{ Severity: "Low" }, "info"],
    [{}, "info"],
  ];
  for (const [finding, tone] of cases) assert.equal(naiAnswer({ findings: [finding] }).findings[0].tone, tone, JSON.stringify(finding));

  const [full, bare] = naiAnswer({
    findings: [
      { Summary: "SSH open to all", Recommendation: "Bind it to loopback.", ProcessName: "sshd", Severity: "High" },
      { Protocol: "UDP", Port: 53 },
    ],
  }).findings;
  assert.deepEqual(full, { title: "SSH open to all", detail: "Bind it to loopback. Owner: sshd.", tone: "error" });
  assert.deepEqual(bare, { title: "UDP/53 requires review", detail: "", tone: "info" });
});

test("drift changes are read from the comparison's PascalCase", () => {
  const answer = compareAnswer({
    BaselineUtc: "2026-12-17T10:00:00Z",
    Changes: [{ Change: "Added", Protocol: "TCP", Port: 8080, ProcessName: "node", LocalAddress: "0.0.0.0", Pid: 42 }],
  });
  assert.deepEqual(answer, {
    changes: [{ change: "Added", protocol: "TCP", port: 8080, processName: "node", localAddress: "0.0.0.0", pid: 42 }],
    baselineAt: "2026-12-17T10:00:00Z",
  });
  // No baseline: the engine's null time stays none.
  assert.deepEqual(compareAnswer({ BaselineUtc: null, Changes: [] }), { changes: [], baselineAt: null });
  // The lower-case key is not the engine's: no comparison.
  assert.deepEqual(compareAnswer({ changes: [] }), { changes: null, baselineAt: null });
});

test("timeline lines come from records and from socket events of every casing", () => {
  const cases = [
    [
      "a record with its message",
      { type: "baseline", message: "Baseline saved", severity: "INFO", atUtc: "2026-12-17T10:00:00Z" },
      { at: "2026-12-17T10:00:00Z", type: "baseline", severity: "info", message: "Baseline saved", fingerprint: "" },
    ],
    [
      "a PascalCase record",
      { Type: "action", Message: "Rule added", Severity: "Medium", Fingerprint: "f1", at: "t" },
      { at: "t", type: "action", severity: "medium", message: "Rule added", fingerprint: "f1" },
    ],
    [
      "a live event, snake_case socket",
      { type: "socket_opened", socket: { local_addr: "0.0.0.0", local_port: 4444 }, fingerprint: "f2" },
      { at: undefined, type: "socket_opened", severity: "info", message: "socket_opened 0.0.0.0:4444", fingerprint: "f2" },
    ],
    [
      "a PascalCase socket",
      { Type: "socket_closed", Socket: { LocalAddr: "::1", LocalPort: 53 } },
      { at: undefined, type: "socket_closed", severity: "info", message: "socket_closed ::1:53", fingerprint: "" },
    ],
    [
      "a camelCase socket with port 0",
      { type: "socket_state_changed", socket: { localAddr: "127.0.0.1", localPort: 0 } },
      { at: undefined, type: "socket_state_changed", severity: "info", message: "socket_state_changed 127.0.0.1:0", fingerprint: "" },
    ],
    ["nothing at all", {}, { at: undefined, type: "event", severity: "info", message: "socket event *:?", fingerprint: "" }],
  ];
  for (const [what, data, line] of cases) {
    assert.deepEqual(eventFrame(data), line, what);
    assert.deepEqual(timelineAnswer({ events: [data] }).events, [line], what);
  }
});

test("history lines, their sockets and the cursor of the next page", () => {
  const socket = { protocol: "tcp", local_addr: "0.0.0.0", local_port: 22, pid: 1 };
  const answer = historyAnswer({
    entries: [
      { kind: "event", atUtc: "t1", type: "socket_opened", severity: "info", message: "m", event: { socket } },
      { kind: "record", atUtc: "t2", event: { socket: "not an object" } },
      { atUtc: "t3" },
    ],
    nextCursor: "abc",
  });
  assert.deepEqual(answer.rows, [
    { at: "t1", kind: "Event", type: "socket_opened", severity: "info", message: "m", socket },
    { at: "t2", kind: "Record", type: "record", severity: "", message: "", socket: null },
    { at: "t3", kind: "Record", type: "record", severity: "", message: "", socket: null },
  ]);
  assert.equal(answer.next, "abc");

  const cursors = [
    ["abc", "abc"],
    [42, "42"],
    ["", null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [null, null],
    [{}, null],
  ];
  for (const [nextCursor, next] of cursors) assert.equal(historyAnswer({ nextCursor }).next, next, String(nextCursor));
});

test("sightings carry every owner and are open only when the engine says true", () => {
  const [seen, closed] = sightingsAnswer({
    endpoints: [
      {
        firstSeenUtc: "a",
        lastSeenUtc: "b",
        protocol: "udp",
        localAddress: "0.0.0.0",
        localPort: 5353,
        remoteAddress: "",
        remotePort: 0,
        state: "",
        scope: "all_interfaces",
        open: true,
        owners: [{ processName: "avahi", pid: 10 }, null],
      },
      { open: "yes", owners: "none" },
    ],
    nextCursor: 7,
  }).rows;
  assert.deepEqual(seen.owners, [{ name: "avahi", pid: 10 }, { name: undefined, pid: undefined }]);
  assert.equal(seen.open, true);
  assert.equal(seen.firstSeen, "a");
  assert.equal(seen.localPort, 5353);
  assert.equal(closed.open, false);
  assert.deepEqual(closed.owners, []);
});

test("listener points without a time are left out and bad counts read as none", () => {
  const answer = listenersAnswer({
    since: "2026-12-17T00:00:00Z",
    until: "not a time",
    points: [
      { atUtc: "2026-12-17T01:00:00Z", allInterfaces: 3, specificInterface: "2", loopback: 5 },
      { atUtc: "garbage", allInterfaces: 9 },
      { atUtc: "2026-12-17T02:00:00Z", allInterfaces: -1, specificInterface: "x", loopback: null },
      "not a point",
    ],
  });
  assert.deepEqual(answer.points, [
    { at: Date.parse("2026-12-17T01:00:00Z"), all: 3, specific: 2, loopback: 5 },
    { at: Date.parse("2026-12-17T02:00:00Z"), all: 0, specific: 0, loopback: 0 },
  ]);
  assert.equal(answer.since, Date.parse("2026-12-17T00:00:00Z"));
  assert.ok(Number.isNaN(answer.until));
  assert.deepEqual(listenersAnswer({}).points, []);
});

test("service status and its commands' answers read the same fields", () => {
  const status = { installed: true, state: "running", mode: "windows-service", account: "LocalSystem", privileged: true, error: "", extra: 1 };
  const read = { installed: true, state: "running", mode: "windows-service", account: "LocalSystem", privileged: true, error: "" };
  assert.deepEqual(serviceStatusAnswer(status), read);
  assert.deepEqual(controlAnswer({ service: status }), { service: read });
  assert.deepEqual(metricsAnswer({ history: [{}, {}] }), { history: [{}, {}] });
});
