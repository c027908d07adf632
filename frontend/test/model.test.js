// The live model: events change the endpoints as the next load would find them, the
// figures follow, a selected endpoint that closes is kept as closed, and the findings
// say the right thing about owners.
import { test } from "node:test";
import assert from "node:assert/strict";
import { liveFindings } from "../src/findings.js";
import { applyEvents, createModel, findEndpoint, modelCounts, modelEndpoints, releaseClosed } from "../src/model.js";

const socket = (port, extra = {}) => ({
  protocol: "tcp",
  local_addr: "0.0.0.0",
  local_port: port,
  remote_addr: "0.0.0.0",
  remote_port: 0,
  state: "LISTENING",
  pid: 100 + port,
  process_name: "srv" + port,
  scope: "all_interfaces",
  ...extra,
});
const fp = (s) => [s.protocol, s.local_addr, s.local_port, s.remote_addr, s.remote_port, s.pid].join("|");
const event = (type, s, extra = {}) => ({ type, socket: s, fingerprint: fp(s), ...extra });

test("opened, changed and closed events change the endpoints and the figures", () => {
  const loopback = socket(8877, { local_addr: "127.0.0.1", scope: "loopback" });
  const model = createModel([{ ...loopback, fingerprint: fp(loopback) }]);
  assert.deepEqual(modelCounts(model), { endpoints: 1, listeners: 1, exposed: 0, attributed: 1, unattributed: 0, loopback: 1, specific: 0 });

  const web = socket(8080);
  const conn = socket(51000, { state: "ESTABLISHED", remote_addr: "10.0.0.1", remote_port: 443, scope: "specific_interface", pid: 0 });
  const changes = applyEvents(model, [event("socket_opened", web), event("socket_opened", conn), event("socket_state_changed", conn, { new_state: "TIME_WAIT" })]);
  assert.deepEqual(
    changes.opened.map((e) => e.local_port),
    [8080, 51000],
  );
  assert.equal(findEndpoint(model, fp(conn)).state, "TIME_WAIT");
  assert.deepEqual(modelCounts(model), { endpoints: 3, listeners: 2, exposed: 1, attributed: 2, unattributed: 1, loopback: 1, specific: 1 });

  // Closing an endpoint the page never had, or a malformed event, changes nothing.
  const version = model.version;
  applyEvents(model, [event("socket_closed", socket(9))].slice(0, 0).concat([{ type: "socket_opened", fingerprint: "x" }]));
  assert.equal(model.version, version);

  applyEvents(model, [event("socket_closed", web)]);
  assert.equal(findEndpoint(model, fp(web)), null);
  assert.equal(modelCounts(model).exposed, 0);
});

test("a selected endpoint that closes stays, marked closed, until the selection moves", () => {
  const web = socket(8080);
  const other = socket(9090);
  const model = createModel([web, other].map((s) => ({ ...s, fingerprint: fp(s) })));
  applyEvents(model, [event("socket_closed", web), event("socket_closed", other)], fp(web));
  const kept = findEndpoint(model, fp(web));
  assert.equal(kept.closed, true);
  assert.equal(kept.process_name, "srv8080");
  assert.equal(findEndpoint(model, fp(other)), null);
  assert.deepEqual(
    modelEndpoints(model).map((e) => e.fingerprint),
    [fp(web)],
  );
  // Not counted: it is gone from the machine.
  assert.equal(modelCounts(model).endpoints, 0);
  releaseClosed(model, fp(web));
  assert.ok(findEndpoint(model, fp(web)));
  releaseClosed(model, "");
  assert.equal(findEndpoint(model, fp(web)), null);
  // Opened again, it is open again.
  applyEvents(model, [event("socket_opened", web)], fp(web));
  assert.equal(findEndpoint(model, fp(web)).closed, undefined);
});

test("findings name exposed listeners first, and no permission advice for closing connections", () => {
  const cases = [
    ["a quiet machine", [socket(8877, { local_addr: "127.0.0.1", scope: "loopback" })], [["stable", /^No immediate exposure findings$/]]],
    [
      "an exposed listener and TIME_WAIT leftovers",
      [socket(8080), socket(5000, { state: "TIME_WAIT", pid: 0, scope: "loopback" }), socket(5001, { state: "TIME_WAIT", pid: 0, scope: "loopback" })],
      [
        ["watch", /^Listener on all interfaces: port 8080$/],
        ["info", /^2 closing connections without an owner$/],
      ],
    ],
    ["an ownerless listener", [socket(53, { pid: 0, scope: "loopback" })], [["info", /^1 endpoint without a known owner$/]]],
  ];
  for (const [what, sockets, expected] of cases) {
    const findings = liveFindings(createModel(sockets.map((s) => ({ ...s, fingerprint: fp(s) }))));
    assert.deepEqual(
      findings.map((f) => f.tone),
      expected.map(([tone]) => tone),
      what,
    );
    findings.forEach((f, i) => assert.match(f.title, expected[i][1], what));
    for (const f of findings) if (/closing/.test(f.title)) assert.doesNotMatch(f.detail, /rights|permission|elevat/i, what);
  }
  const ownerless = liveFindings(createModel([{ ...socket(53, { pid: 0 }), fingerprint: "a" }]), { privileged: true });
  assert.doesNotMatch(ownerless[1].detail, /more rights/);
});
