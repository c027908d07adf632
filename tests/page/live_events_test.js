// The live stream: engine events reach the page through the proxy's relay, land in the
// timeline and flash the endpoint they concern.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { openSession, screenshot, waitConnected } = require("./support/session");

let session;
let page;

function listen(host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, host, () => resolve(server));
  });
}

before(async () => {
  session = await openSession();
  page = session.page;
  await waitConnected(page);
  await page.waitForFunction(() => document.getElementById("event-stream-state").textContent === "CONNECTED", null, { timeout: 15000 });
});

after(async () => {
  await session?.close();
});

test("a listener the test closes flashes in the table and is selected", async () => {
  const server = await listen("0.0.0.0");
  const port = server.address().port;
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#refresh");
  const row = page.locator("#endpoint-rows tr", { hasText: `0.0.0.0:${port}` });
  await row.waitFor({ timeout: 15000 });
  assert.equal(await row.getAttribute("class"), null, "the new listener is not the selection yet");

  // Watch for the flash class on that row as the closing event arrives.
  const flashed = page.evaluate(
    (binding) =>
      new Promise((resolve) => {
        const body = document.getElementById("endpoint-rows");
        const observer = new MutationObserver(() => {
          for (const tr of body.querySelectorAll("tr.event-flash")) {
            if (tr.textContent.includes(binding)) {
              observer.disconnect();
              resolve(tr.className);
            }
          }
        });
        observer.observe(body, { subtree: true, childList: true, attributes: true });
      }),
    `0.0.0.0:${port}`,
  );
  await new Promise((resolve) => server.close(resolve));
  const className = await flashed;
  assert.match(className, /\bselected\b/);
  assert.match(await page.locator("#inspector").textContent(), new RegExp(`0\\.0\\.0\\.0:${port}`));
  // The flash wears off.
  await page.waitForFunction(() => !document.querySelector("#endpoint-rows tr.event-flash"), null, { timeout: 5000 });

  await page.click('.nav-link[data-view="timeline"]');
  const entry = page.locator("#timeline-content .timeline-event", { hasText: `:${port}` }).first();
  await entry.waitFor();
  assert.match(await entry.textContent(), /socket_closed/);
  await screenshot(page, "timeline-live");
});

test("an event for an endpoint outside the table changes neither the table nor the selection", async () => {
  await page.click('.nav-link[data-view="endpoints"]');
  const selectedBefore = await page.locator("#endpoint-rows tr.selected").textContent();
  const rowsBefore = await page.locator("#endpoint-rows tr").allTextContents();
  const server = await listen("0.0.0.0");
  const port = server.address().port;
  try {
    await page.locator("#timeline-content .timeline-event", { hasText: `:${port}` }).first().waitFor({ state: "attached", timeout: 15000 });
    assert.match(await page.locator("#timeline-content .timeline-event", { hasText: `:${port}` }).first().textContent(), /socket_opened/);
    const rowsAfter = await page.locator("#endpoint-rows tr").allTextContents();
    assert.ok(!rowsAfter.some((row) => row.includes(`0.0.0.0:${port}`)), "no row for the new listener before a load");
    assert.equal(rowsAfter.length, rowsBefore.length);
    assert.equal(await page.locator("#endpoint-rows tr.selected").textContent(), selectedBefore);
  } finally {
    server.close();
  }
});
