// The live stream through the desktop program's relay: events change the table, the
// figures and the findings without a load, in a few renders a second however many
// come, and never move the user's selection, focus or scroll position.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { openSession, screenshot, waitConnected, waitFor, waitForQuietHost } = require("./support/session");

let session;
let page;
const summaryLoads = [];

function listen(host) {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => held.push(socket));
    server.listen(0, host, 4096, () => resolve(server));
  });
}

// Both ends of every connection the test opens, to close at will.
const held = [];
async function connect(server, count) {
  const { port } = server.address();
  const sockets = [];
  for (let i = 0; i < count; i += 100) {
    const batch = Array.from({ length: Math.min(100, count - i) }, () => new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => resolve(socket));
    }));
    sockets.push(...(await Promise.all(batch)));
  }
  return sockets;
}

const text = (selector) => page.locator(selector).textContent();
const number = async (id) => Number((await text("#" + id)).replace(/\D/g, ""));

before(async () => {
  await waitForQuietHost();
  session = await openSession();
  page = session.page;
  page.on("request", (request) => {
    if (request.url().endsWith("/service/snapshot-summary")) summaryLoads.push(Date.now());
  });
  await waitConnected(page);
  await page.waitForFunction(() => document.getElementById("event-stream-state").textContent === "CONNECTED", null, { timeout: 15000 });
});

after(async () => {
  for (const socket of held) socket.destroy();
  await session?.close();
});

test("a new listener reaches the table, the counters and the findings without a load", async () => {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#clear-filters");
  const exposed = await number("exposed-count");
  const loads = summaryLoads.length;
  const server = await listen("0.0.0.0");
  const binding = `0.0.0.0:${server.address().port}`;
  try {
    await page.locator("#endpoint-rows tr", { hasText: binding }).waitFor({ timeout: 10000 });
    assert.equal(await number("exposed-count"), exposed + 1);
    assert.match(await text("#findings"), new RegExp(`Listener on all interfaces: port ${server.address().port}(?!\\d)`));
    // Alone, or first among others new in the same batch (with the kernel's events, a
    // UDP socket of the browser's bound on every address for a moment counts too).
    const owner = `node \\(PID ${process.pid}\\) on ${binding.replaceAll(".", "\\.")}\\.`;
    assert.match(
      await text("#listener-alert"),
      new RegExp(`^(New listener on all interfaces: ${owner}|\\d+ new listeners on all interfaces, among them ${owner})`),
    );
    assert.equal(summaryLoads.length, loads, "no load was needed");
    await page.click("#listener-alert button:has-text('Dismiss')");
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
  await page.locator("#endpoint-rows tr", { hasText: binding }).waitFor({ state: "detached", timeout: 10000 });
  assert.equal(await number("exposed-count"), exposed);
});

test("the selection, the focus and the scroll position stay through a burst of thousands", { timeout: 120000 }, async () => {
  const server = await listen("127.0.0.1");
  const port = server.address().port;
  const first = await connect(server, 300);
  const burst = [];
  try {
    await throughBurst(server, port, first, burst);
  } finally {
    for (const socket of [...first, ...burst, ...held]) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
});

async function throughBurst(server, port, first, burst) {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#clear-filters");
  await page.uncheck("#listeners-only");
  await page.fill("#query", `:${port}`);
  await waitFor(async () => (await number("filter-count")) >= 600, 20000, "the first connections in the table");

  // Scrolled to the middle, a row there selected and focused.
  await page.evaluate(() => {
    const frame = document.querySelector(".table-frame[data-table=endpoints]");
    frame.scrollTop = frame.scrollHeight / 2;
  });
  await page.waitForTimeout(100);
  const row = page.locator("#endpoint-rows tr[data-fingerprint]").nth(12);
  await row.click();
  await row.focus();
  // What the user sees: the selected row, where it is in the frame, and the focus.
  const view = () =>
    page.evaluate(() => {
      const frame = document.querySelector(".table-frame[data-table=endpoints]");
      const selected = document.querySelector("#endpoint-rows tr.selected");
      return {
        selected: selected?.dataset.fingerprint,
        at: selected ? Math.round(selected.getBoundingClientRect().top - frame.getBoundingClientRect().top) : null,
        focused: document.activeElement.matches("#endpoint-rows tr.selected"),
        inspector: document.querySelector("#inspector .inspector-binding").textContent,
        renders: window.rendersSeen,
        rows: document.querySelectorAll("#endpoint-rows tr[data-fingerprint]").length,
        // How far down the frame's content the selected row is: the frame can hold it
        // in place only while at least that much lies above it.
        depth: selected ? Math.round(selected.getBoundingClientRect().top - frame.getBoundingClientRect().top + frame.scrollTop) : null,
        scrollTop: frame.scrollTop,
      };
    });
  await page.evaluate(() => {
    window.rendersSeen = 0;
    new MutationObserver(() => window.rendersSeen++).observe(document.getElementById("endpoint-rows"), { childList: true });
  });
  const before = await view();
  assert.equal(before.focused, true);
  const loadsBefore = summaryLoads.length;

  // The burst: 4,000 more sockets open, and the 300 first connections but the
  // selected one close (598 sockets).
  const started = Date.now();
  burst.push(...(await connect(server, 2000)));
  // A connection's two ends share its client port: the selected one's stays open.
  const [, , localPort, , remotePort] = before.selected.split("|").map(Number);
  const clientPort = localPort === port ? remotePort : localPort;
  for (const socket of [...first, ...held.slice(0, 300)]) {
    if (socket.localPort !== clientPort && socket.remotePort !== clientPort) socket.destroy();
  }
  await waitFor(async () => (await number("filter-count")) >= 4000, 60000, "the burst in the table");
  await page.waitForTimeout(1500);
  const seconds = (Date.now() - started) / 1000;

  const afterBurst = await view();
  assert.equal(afterBurst.selected, before.selected, "the selection stayed");
  assert.equal(afterBurst.focused, true, "the focus stayed on the selected row");
  if (afterBurst.depth >= before.at) {
    assert.equal(afterBurst.at, before.at, "the selected row stayed where it was in the frame");
  } else {
    // The rows above it closed and the new ones came below: it is as near its place as
    // the frame's top allows.
    assert.equal(afterBurst.scrollTop, 0, `the frame at its top, the selected row ${afterBurst.depth} px down`);
  }
  assert.equal(afterBurst.inspector, before.inspector);
  // Only the rows in sight are in the document.
  assert.ok(afterBurst.rows < 100, afterBurst.rows + " rows drawn");
  // A few renders a second, however many events came; at most one load for losses.
  assert.ok(afterBurst.renders <= Math.ceil(seconds * 4) + 4, `${afterBurst.renders} renders in ${seconds.toFixed(1)} s`);
  assert.ok(summaryLoads.length - loadsBefore <= 1, `${summaryLoads.length - loadsBefore} loads in the burst`);
  // The timeline counts the burst instead of listing it.
  await page.click('.nav-link[data-view="timeline"]');
  const lines = await page.locator("#timeline-content .timeline-event").allTextContents();
  assert.ok(lines.some((line) => /[\d,]+ (connections|TCP sockets) (opened|closed) by node/.test(line)), lines.filter((line) => /burst|did not/.test(line)).join(" | "));
  // 4,598 changes of node's are a few lines, however many batches brought them.
  const ofBurst = lines.filter((line) => /\bnode\b/.test(line));
  assert.ok(ofBurst.length <= 10, ofBurst.length + " lines of the burst: " + ofBurst.join(" | "));
  // With the kernel's events the page's own requests meanwhile (Chromium to the relay,
  // the relay to the engine: a few connections of a few milliseconds per load, which
  // polling mostly missed) are told too; they are no flood either.
  assert.ok(lines.length < 150, lines.length + " timeline lines");
  await screenshot(page, "timeline-burst");
}

test("the engine's end shows Disconnected within 2 s in the desktop page too", { timeout: 60000 }, async () => {
  await page.click('.nav-link[data-view="overview"]');
  const stopped = Date.now();
  await session.engine.stop();
  await page.waitForFunction(() => document.getElementById("service-status").textContent === "Disconnected", null, { timeout: 2000 });
  const took = Date.now() - stopped;
  assert.ok(took < 2000, `Disconnected after ${took} ms`);
  assert.equal(await text("#freshness"), "Stale");
});
