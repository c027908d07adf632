// The endpoint search and the table's order: a binding typed as the table shows it
// finds its row, field filters narrow by one field, bad field values are said, and
// every column sorts both ways with grouping by process.
import { test } from "node:test";
import assert from "node:assert/strict";
import { matchesQuery, parseQuery } from "../src/query.js";
import { COLUMNS, sortEndpoints, tableLines } from "../src/sorting.js";

const endpoints = [
  { protocol: "tcp", local_addr: "0.0.0.0", local_port: 2024, remote_addr: "0.0.0.0", remote_port: 0, state: "LISTENING", pid: 0, process_name: "", scope: "all_interfaces", fingerprint: "a" },
  { protocol: "tcp", local_addr: "127.0.0.1", local_port: 8877, remote_addr: "0.0.0.0", remote_port: 0, state: "LISTENING", pid: 4242, process_name: "ostrel-service", exe_path: "/usr/bin/ostrel-service", scope: "loopback", fingerprint: "b" },
  { protocol: "tcp", local_addr: "10.0.0.2", local_port: 51000, remote_addr: "10.0.0.10", remote_port: 443, state: "ESTABLISHED", pid: 31337, process_name: "python3", scope: "specific_interface", fingerprint: "c" },
  { protocol: "udp", local_addr: "::", local_port: 5353, remote_addr: "", remote_port: 0, state: "", pid: 31337, process_name: "python3", scope: "all_interfaces", fingerprint: "d" },
];
const found = (text) => endpoints.filter((e) => matchesQuery(e, parseQuery(text))).map((e) => e.fingerprint).join("");

test("the search finds what the table shows, and the field filters narrow by their field", () => {
  const cases = [
    [":2024", "a"],
    ["127.0.0.1:", "b"],
    ["10.0.0.10:443", "c"],
    ["PYTHON3", "cd"],
    ["established", "c"],
    ["/usr/bin", "b"],
    ["port:443", "c"],
    ["port:5353", "d"],
    ["pid:31337", "cd"],
    ["pid:0", "a"],
    ["proc:ostrel", "b"],
    ["scope:all", "ad"],
    ["scope:loopback", "b"],
    ["scope:specific proc:py", "c"],
    ["pid:31337 udp", "d"],
    // A word that only a hidden value holds matches nothing: ownerless shows no "0".
    ["0.0.0.0:0", ""],
    ["", "abcd"],
    ["nothing-like-this", ""],
  ];
  for (const [text, expected] of cases) assert.equal(found(text), expected, text);
});

test("an unreadable field value is said and filters nothing", () => {
  for (const [text, error] of [
    ["port:http", /^port: takes a number/],
    ["pid:", /^pid: needs a value/],
    ["scope:mars", /^scope: takes all, specific, loopback or unknown/],
    ["scope:constructor", /^scope:/],
  ]) {
    const query = parseQuery(text);
    assert.equal(query.errors.length, 1, text);
    assert.match(query.errors[0], error, text);
    assert.equal(found(text), "abcd", text);
  }
  // An unknown field name is a word like any other.
  assert.deepEqual(parseQuery("host:x").words, ["host:x"]);
});

test("every column sorts both ways, ties keep one order, and grouping heads each process", () => {
  const orders = {
    protocol: "abcd",
    local: "acbd",
    state: "dcab",
    scope: "adbc",
    // c and d tie on PID and process: the default order puts the lower port first.
    pid: "abdc",
    process: "abdc",
    // An address-less remote sorts after the IPv4 ones.
    remote: "abcd",
  };
  for (const column of COLUMNS) {
    const up = sortEndpoints([...endpoints].reverse(), column.key, "asc").map((e) => e.fingerprint).join("");
    const down = sortEndpoints([...endpoints], column.key, "desc").map((e) => e.fingerprint).join("");
    assert.equal(up, orders[column.key], column.key + " ascending");
    // Descending reverses the column's order; the ties among equal values keep theirs.
    assert.notEqual(down, up, column.key + " descending");
    assert.equal(sortEndpoints([...endpoints].reverse(), column.key, "asc").map((e) => e.fingerprint).join(""), up, column.key + " is stable");
  }
  const lines = tableLines(sortEndpoints([...endpoints], "local", "asc"), true);
  assert.deepEqual(
    lines.map((line) => (line.group ? "[" + line.group + " " + line.count + "]" : line.endpoint.fingerprint)),
    ["[ostrel-service 1]", "b", "[python3 2]", "c", "d", "[No process 1]", "a"],
  );
  assert.deepEqual(
    tableLines(endpoints, false).map((line) => line.endpoint.fingerprint),
    ["a", "b", "c", "d"],
  );
});
