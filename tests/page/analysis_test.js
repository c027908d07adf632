// "Run analysis" and the baseline: analysis findings replace the summary's, and drift
// appears once a baseline has been saved and a new listener opens.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { openSession, screenshot, waitConnected } = require("./support/session");

let session;
let page;
const servers = [];

function listen(host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, host, () => {
      servers.push(server);
      resolve(server.address().port);
    });
  });
}

before(async () => {
  session = await openSession();
  page = session.page;
  await waitConnected(page);
});

after(async () => {
  await session?.close();
  for (const server of servers) server.close();
});

// The button is on the findings panel of the overview.
const runAnalysis = async () => {
  await page.click('.nav-link[data-view="overview"]');
  await page.click("#run-analysis");
  await page.waitForFunction(() => {
    const button = document.getElementById("run-analysis");
    return !button.disabled && button.textContent === "Run analysis";
  });
};

test("analysis findings and drift after a baseline is saved", async () => {
  const firstPort = await listen("0.0.0.0");
  await page.click("#refresh");
  await waitConnected(page);

  // Without a baseline the comparison answers 404: no drift is loaded.
  await runAnalysis();
  assert.match(await page.locator("#drift-content").textContent(), /No baseline comparison loaded\./);
  const findings = page.locator("#findings .finding");
  const titles = await findings.allTextContents();
  assert.ok(titles.length >= 1 && titles.length <= 5);
  // The engine's analysis findings, translated: its summary as the title, in words
  // for people, the recommendation and the owner as the detail.
  assert.ok(titles.every((t) => / is reachable on all interfaces/.test(t) && !/AllInterfaces/.test(t)), titles.join(" | "));
  const ours = page.locator("#findings .finding", { hasText: `TCP/${firstPort} on 0.0.0.0 is reachable on all interfaces` });
  if ((await ours.count()) > 0) {
    assert.match(await ours.textContent(), /Owner: node\./);
  }

  await page.click('.nav-link[data-view="drift"]');
  await page.click("#save-baseline");
  await page.waitForFunction(() => !document.getElementById("save-baseline").disabled);
  // Compared at once: a baseline identical to the present is no drift, and its time
  // is shown.
  assert.match(await page.locator("#drift-content").textContent(), /No listener drift from the saved baseline\./);
  assert.match(await page.locator("#baseline-time").textContent(), /^Baseline of \S/);
  await runAnalysis();
  assert.match(await page.locator("#drift-content").textContent(), /No listener drift from the saved baseline\./);

  // A listener opened after the baseline is drift.
  const newPort = await listen("0.0.0.0");
  await page.click("#refresh");
  await waitConnected(page);
  let text = "";
  for (let i = 0; i < 20 && !text.includes(`/${newPort}`); i++) {
    await runAnalysis();
    text = await page.locator("#drift-content").textContent();
  }
  assert.match(text, /baseline changes/);
  // Each change with its address and its owner.
  assert.match(text, new RegExp(`New TCP/${newPort} on 0\\.0\\.0\\.0:${newPort}node \\(PID ${process.pid}\\)`));
  await page.click('.nav-link[data-view="drift"]');
  await screenshot(page, "drift-after-baseline");

  // Every later load keeps the analysis findings instead of the summary's.
  await page.click('.nav-link[data-view="overview"]');
  await page.click("#refresh");
  await waitConnected(page);
  await page.waitForFunction(() => !document.getElementById("refresh").disabled);
  const afterLoad = await page.locator("#findings .finding").allTextContents();
  assert.ok(afterLoad.every((t) => / is reachable on all interfaces/.test(t)), afterLoad.join(" | "));
});
