// The live stream: engine events reach the page through the proxy's relay, land in the
// timeline and flash the endpoint they concern.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { openSession, screenshot, waitConnected, waitForQuietHost } = require("./support/session");

let session;
let page;

function listen(host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, host, () => resolve(server));
  });
}

before(async () => {
  await waitForQuietHost();
  session = await openSession();
  page = session.page;
  await waitConnected(page);
  await page.waitForFunction(() => document.getElementById("event-stream-state").textContent === "CONNECTED", null, { timeout: 15000 });
});

after(async () => {
  await session?.close();
});

function timelineEntry(port) {
  return page.locator("#timeline-content .timeline-event", { hasText: new RegExp(`:${port}(?!\\d)`) }).first();
}

test("a listener the test closes flashes in the table and is selected", async () => {
  const server = await listen("0.0.0.0");
  const port = server.address().port;
  const binding = `0.0.0.0:${port}`;
  // Its opening event comes before the load, so the only event of it the table sees is
  // the closing one.
  await timelineEntry(port).waitFor({ state: "attached", timeout: 15000 });
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#refresh");
  const row = page.locator("#endpoint-rows tr", { hasText: binding });
  await row.waitFor({ timeout: 15000 });
  assert.equal(await row.getAttribute("class"), null, "the new listener is not the selection yet");

  // What the page shows the moment the closing event flashes the row: any later event
  // about a listed endpoint moves the selection on, as it should.
  const flashed = page.evaluate(
    (binding) =>
      new Promise((resolve) => {
        const body = document.getElementById("endpoint-rows");
        const observer = new MutationObserver(() => {
          for (const tr of body.querySelectorAll("tr.event-flash")) {
            if (tr.textContent.includes(binding)) {
              observer.disconnect();
              resolve({
                className: tr.className,
                inspector: document.getElementById("inspector").textContent,
                newestEvent: document.querySelector("#timeline-content .timeline-event").textContent,
              });
            }
          }
        });
        observer.observe(body, { subtree: true, childList: true, attributes: true });
      }),
    binding,
  );
  await new Promise((resolve) => server.close(resolve));
  const shown = await flashed;
  assert.match(shown.className, /\bselected\b/);
  assert.match(shown.inspector, new RegExp(binding.replaceAll(".", "\\.")));
  assert.match(shown.newestEvent, new RegExp(`socket_closed.*:${port}(?!\\d)`));
  // The flash wears off.
  await page.waitForFunction(
    (binding) => ![...document.querySelectorAll("#endpoint-rows tr.event-flash")].some((tr) => tr.textContent.includes(binding)),
    binding,
    { timeout: 5000 },
  );

  await page.click('.nav-link[data-view="timeline"]');
  await screenshot(page, "timeline-live");
});

test("an event for an endpoint outside the table changes neither the table nor the selection", async () => {
  await page.click('.nav-link[data-view="endpoints"]');
  // Other endpoints' events rightly move the selection, so the page records the table
  // and the selection before and after every redraw with the newest timeline entry:
  // each event is handled in a task of its own and redraws once.
  await page.evaluate(() => {
    const rows = document.getElementById("endpoint-rows");
    const timeline = document.getElementById("timeline-content");
    const view = () => ({
      rows: [...rows.querySelectorAll("tr")].map((tr) => tr.textContent),
      selected: rows.querySelector("tr.selected")?.textContent ?? null,
    });
    window.redrawsSeen = [];
    let before = view();
    const observer = new MutationObserver(() => {
      const after = view();
      window.redrawsSeen.push({ before, after, newest: timeline.querySelector(".timeline-event")?.textContent ?? "" });
      before = after;
    });
    observer.observe(rows, { subtree: true, childList: true, attributes: true });
    observer.observe(timeline, { subtree: true, childList: true });
  });

  // A selection on the first row would stay there even if the event reset it, so the
  // last row is selected first; when another endpoint's event took the selection back
  // to the first row before the listener's came, the check is repeated.
  for (let attempt = 1; ; attempt++) {
    await page.locator("#endpoint-rows tr[data-fingerprint]").last().click();
    const server = await listen("0.0.0.0");
    const port = server.address().port;
    try {
      await timelineEntry(port).waitFor({ state: "attached", timeout: 15000 });
      const redraw = await page.evaluate(
        (pattern) => window.redrawsSeen.find((r) => new RegExp(pattern).test(r.newest)),
        `:${port}(?!\\d)`,
      );
      assert.ok(redraw, "the page handled the new listener's event");
      if (redraw.before.selected === redraw.before.rows[0] && attempt < 3) continue;
      assert.notEqual(redraw.before.selected, redraw.before.rows[0], "other events kept the selection on the first row");
      assert.match(redraw.newest, /socket_opened/);
      assert.ok(!redraw.after.rows.some((row) => row.includes(`0.0.0.0:${port}`)), "no row for the new listener before a load");
      assert.deepEqual(redraw.after.rows, redraw.before.rows);
      assert.equal(redraw.after.selected, redraw.before.selected);
      return;
    } finally {
      server.close();
    }
  }
});
