// How the page writes what it shows: the fallbacks for values that are missing or not
// numbers, and the shapes of bindings and labels that the page tests read back.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  actionLabel,
  formatCount,
  formatDateTime,
  formatMs,
  formatTime,
  isListener,
  localBinding,
  messageOf,
  plural,
  remoteBinding,
  scopeLabel,
  sentence,
  socketEnds,
  upperFirst,
} from "../src/format.js";

test("numbers that are not numbers read as zero", () => {
  for (const value of [undefined, null, "", "abc", Number.NaN, Number.POSITIVE_INFINITY, {}]) {
    assert.equal(formatCount(value), "0", String(value));
    assert.equal(formatMs(value), "0.0 ms", String(value));
  }
  assert.equal(formatCount("12"), "12");
  assert.equal(formatMs(2), "2.0 ms");
  assert.equal(formatMs("3.456"), "3.5 ms");
});

test("times that cannot be read show a placeholder, and the epoch is a time", () => {
  for (const value of [undefined, null, "", 0, "yesterday"]) assert.equal(formatTime(value), "--:--:--", String(value));
  for (const value of [undefined, null, "", "yesterday"]) assert.equal(formatDateTime(value), "-", String(value));
  // The chart passes milliseconds: 0 is a real time, not a missing one.
  assert.notEqual(formatDateTime(0), "-");
  assert.match(formatDateTime("2026-12-17T10:00:00Z"), /2026/);
  assert.match(formatTime("2026-12-17T10:00:00Z"), /\d\d.\d\d.\d\d/);
});

test("words and labels", () => {
  const cases = [
    [plural(1, "listener"), "1 listener"],
    [plural(0, "listener"), "0 listeners"],
    [plural(2, "capture"), "2 captures"],
    [upperFirst("history is off"), "History is off"],
    [upperFirst(""), ""],
    [actionLabel("kill-process"), "Kill Process"],
    [actionLabel("remove-all-rules"), "Remove All Rules"],
    [actionLabel(""), "Action"],
    [actionLabel(undefined), "Action"],
    [sentence("The engine refused"), "The engine refused."],
    [sentence("Done!"), "Done!"],
    [sentence("Why?"), "Why?"],
    [messageOf(new Error("boom")), "boom"],
    [messageOf("plain"), "plain"],
    [messageOf(null), ""],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("scopes have a label and a tone, unknown ones their own name", () => {
  const cases = [
    ["all_interfaces", ["All interfaces", "watch"]],
    ["specific_interface", ["Specific", "info"]],
    ["loopback", ["Loopback", "stable"]],
    ["unknown", ["unknown", "info"]],
    ["", ["Unknown", "info"]],
    [undefined, ["Unknown", "info"]],
  ];
  for (const [scope, label] of cases) assert.deepEqual(scopeLabel(scope), label, String(scope));
});

test("bindings: a missing address is *, a listener has no remote end", () => {
  const cases = [
    // [socket, local, remote, both ends]
    [{ local_addr: "0.0.0.0", local_port: 22 }, "0.0.0.0:22", "-", "0.0.0.0:22"],
    [{ local_port: 53 }, "*:53", "-", "*:53"],
    [{}, "*:0", "-", "*:0"],
    [{ local_addr: "::", local_port: 80, remote_addr: "::", remote_port: 0 }, ":::80", "-", ":::80"],
    [{ local_addr: "0.0.0.0", local_port: 22, remote_addr: "0.0.0.0", remote_port: 0, state: "LISTENING" }, "0.0.0.0:22", "-", "0.0.0.0:22"],
    [
      { local_addr: "10.0.0.2", local_port: 51000, remote_addr: "10.0.0.1", remote_port: 443 },
      "10.0.0.2:51000",
      "10.0.0.1:443",
      "10.0.0.2:51000 → 10.0.0.1:443",
    ],
    [{ local_addr: "10.0.0.2", local_port: 5000, remote_port: 7 }, "10.0.0.2:5000", "*:7", "10.0.0.2:5000 → *:7"],
  ];
  for (const [socket, local, remote, ends] of cases) {
    const what = JSON.stringify(socket);
    assert.equal(localBinding(socket), local, what);
    assert.equal(remoteBinding(socket), remote, what);
    assert.equal(socketEnds(socket), ends, what);
  }
  assert.equal(isListener({ state: "listening" }), true);
  assert.equal(isListener({ state: "ESTABLISHED" }), false);
  assert.equal(isListener({}), false);
});
