// The dashboard as the engine serves it: ostrel-app.html from the build, opened in
// Chromium from the engine's own origin, with nothing in between. It asks the engine's
// routes, acts with the engine's cookie, and says which controls only the desktop
// program has.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const path = require("node:path");
const session = require("./support/session");

const { screenshot, waitConnected, waitFor } = session;

let engine;
let tools;
let context;
let page;
const pageErrors = [];
const requests = [];

function listen(host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, host, () => resolve(server));
  });
}

const text = (selector) => page.locator(selector).textContent();
// What the firewall tool was asked to change; its inventory listing changes nothing.
const firewallChanges = () => tools.calls().filter((call) => !call.includes(" list table "));

before(async () => {
  await session.waitForQuietHost();
  tools = session.firewallStandIns();
  const port = await session.freePort();
  engine = await session.startEngine({ port, toolsDir: tools.dir, args: ["-ui", path.join(session.binDir, "ostrel-app.html")] });
  context = await session.launchBrowser();
  page = context.pages()[0] || (await context.newPage());
  page.on("pageerror", (error) => pageErrors.push(error));
  page.on("request", (request) => requests.push(request.url()));
  await page.goto(`http://127.0.0.1:${port}/`);
  await waitConnected(page);
});

after(async () => {
  await context?.close().catch(() => {});
  await engine?.stop();
});

// Loads until the engine's latest capture lists the binding, then selects its row.
async function selectRow(binding) {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.fill("#query", binding.split(":").pop());
  const row = page.locator("#endpoint-rows tr", { hasText: binding });
  for (let i = 0; i < 20 && (await row.count()) === 0; i++) {
    await new Promise((r) => setTimeout(r, 300));
    await page.click("#refresh");
    await waitConnected(page);
  }
  await row.first().click();
  return row.first();
}

test("the page is the engine's own: one file, the engine's routes, nothing from elsewhere", async () => {
  const origin = `http://127.0.0.1:${engine.port}/`;
  assert.ok(requests.length > 3);
  assert.deepEqual(
    requests.filter((url) => !url.startsWith(origin)),
    [],
    "every request goes to the engine",
  );
  const paths = requests.map((url) => new URL(url).pathname);
  assert.ok(paths.includes("/api/snapshot-summary"), paths.join(" "));
  assert.ok(paths.includes("/events"), paths.join(" "));
  assert.deepEqual(
    paths.filter((p) => p.startsWith("/service/") || p.endsWith(".js") || p.endsWith(".css")),
    [],
  );
  assert.equal(await text(".version-kind"), "browser");
  await page.waitForFunction(() => document.getElementById("event-stream-state").textContent === "CONNECTED", null, { timeout: 15000 });
});

const count = (id) => page.locator("#" + id).textContent().then((t) => Number(t.replace(/\D/g, "")));
const summaryLoads = () => requests.filter((url) => url.endsWith("/api/snapshot-summary")).length;

test("a new listener reaches the table, the counters, the findings and the alert without a load", { timeout: 60000 }, async () => {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#clear-filters");
  await page.fill("#query", "");
  const exposedBefore = await count("exposed-count");
  const loadsBefore = summaryLoads();
  const server = await listen("0.0.0.0");
  const port = server.address().port;
  const binding = `0.0.0.0:${port}`;
  try {
    const row = page.locator("#endpoint-rows tr", { hasText: binding });
    await row.waitFor({ timeout: 10000 });
    assert.match(await row.textContent(), /All interfaces/);
    assert.equal(await count("exposed-count"), exposedBefore + 1);
    assert.equal(await count("scope-all"), exposedBefore + 1);
    assert.match(await text("#findings"), new RegExp(`Listener on all interfaces: port ${port}`));
    assert.match(await text("#exposed-list"), new RegExp(binding.replaceAll(".", "\\.")));
    assert.equal(await page.isVisible("#listener-alert"), true);
    assert.match(await text("#listener-alert"), new RegExp(`New listener on all interfaces: node \\(PID ${process.pid}\\) on ${binding.replaceAll(".", "\\.")}`));
    assert.equal(summaryLoads(), loadsBefore, "no load was needed");

    // Selected, then closed: it stays in the inspector as closed, its actions off.
    await row.click();
    await new Promise((resolve) => server.close(resolve));
    await page.waitForFunction(() => /closed/.test(document.querySelector("#inspector .caption")?.textContent), null, { timeout: 10000 });
    assert.match(await row.getAttribute("class"), /\bselected\b.*\bclosed\b|\bclosed\b.*\bselected\b/);
    const buttons = page.locator("#inspector .inspector-actions button");
    assert.ok((await buttons.count()) >= 2);
    for (const button of await buttons.all()) assert.equal(await button.isDisabled(), true, await button.textContent());
    assert.equal(await count("exposed-count"), exposedBefore);
    await page.click("#listener-alert button:has-text('Dismiss')");
  } finally {
    server.close();
  }
});

test("a block preview runs nothing; the confirmed apply runs the previewed commands once", async () => {
  const server = await listen("0.0.0.0");
  const port = server.address().port;
  try {
    await selectRow(`0.0.0.0:${port}`);
    await page.locator("#inspector button", { hasText: "Preview block" }).click();
    await page.waitForFunction(() => /^Preview (passed|blocked)/.test(document.getElementById("action-status").textContent), null, {
      timeout: 15000,
    });
    assert.equal(await text("#action-status"), "Preview passed. No host change has been made.");
    const preview = JSON.parse(await text("#action-preview"));
    assert.ok(preview.commands.some((command) => command.includes(`Ostrel-Block-Inbound-${port}-TCP`)), preview.commands.join("\n"));
    await screenshot(page, "engine-page-dialog-block-preview");
    assert.deepEqual(firewallChanges(), [], "a preview runs nothing");

    await page.check("#action-confirm");
    await page.click("#action-submit");
    await page.waitForFunction(() => !document.getElementById("action-dialog").open, null, { timeout: 15000 });
    assert.deepEqual(firewallChanges(), preview.commands, "the apply runs the previewed commands, once");
    const entry = page.locator("#action-history-list .action-history-item").first();
    assert.match(await entry.textContent(), /^OKBlock Port/);
  } finally {
    server.close();
  }
});

test("a saved baseline, then a new listener, is drift", async () => {
  await page.click('.nav-link[data-view="drift"]');
  await page.click("#save-baseline");
  await page.waitForFunction(() => !document.getElementById("save-baseline").disabled);
  assert.doesNotMatch(await text("#drift-content"), /^!/);

  const server = await listen("0.0.0.0");
  const port = server.address().port;
  try {
    await page.click('.nav-link[data-view="overview"]');
    let drift = "";
    await waitFor(
      async () => {
        await page.click("#run-analysis");
        await page.waitForFunction(() => document.getElementById("run-analysis").textContent === "Run analysis");
        drift = await text("#drift-content");
        return drift.includes(`/${port}`);
      },
      15000,
      "the new listener in the drift panel",
    );
    assert.match(drift, /baseline changes/);
    assert.match(drift, new RegExp(`New TCP/${port} on 0\\.0\\.0\\.0:${port}node \\(PID ${process.pid}\\)`));
  } finally {
    server.close();
  }
});

test("what only the desktop program can do is shown as not available here", async () => {
  await page.click('.nav-link[data-view="diagnostics"]');
  for (const id of ["#service-start", "#service-restart", "#service-repair"]) {
    assert.equal(await page.isDisabled(id), true, id);
  }
  assert.match(await text("#service-action-status"), /^Not available here: only the Ostrel desktop program can start, restart or repair/);
  assert.equal(await text("#service-account"), "Not available here");
  assert.equal(await text("#host-platform"), await page.evaluate(async () => {
    const summary = await (await fetch("/api/snapshot-summary")).json();
    return [summary.hostname, summary.platform].join(" / ");
  }));
});

test("a stream that lost events makes the page load afresh and say so", async () => {
  // The engine sends this notice when a stream's queue overflowed (its own tests make
  // that happen); here the browser is handed one so that the page's answer shows.
  const streamURL = `http://127.0.0.1:${engine.port}/events`;
  await page.route(streamURL, (route) =>
    route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
      body: 'retry: 600000\nevent: events_dropped\ndata: {"type":"events_dropped","count":7}\n\n',
    }),
  );
  try {
    const summariesBefore = requests.filter((url) => url.endsWith("/api/snapshot-summary")).length;
    await page.reload();
    const entry = page.locator("#timeline-content .timeline-event", { hasText: "7 live events did not reach this page" });
    await entry.waitFor({ state: "attached", timeout: 15000 });
    assert.match(await entry.textContent(), /events_dropped7 live events did not reach this page; the snapshot was reloaded\./);
    // One load when the page opened, one more for the notice.
    assert.equal(requests.filter((url) => url.endsWith("/api/snapshot-summary")).length - summariesBefore, 2);
    await page.click('.nav-link[data-view="timeline"]');
    await screenshot(page, "engine-page-events-dropped");
  } finally {
    await page.unroute(streamURL);
  }
  await page.reload();
  await waitConnected(page);
});

test("the engine's end shows Disconnected within 2 s, and the page reconnects by itself", { timeout: 60000 }, async () => {
  await page.click('.nav-link[data-view="overview"]');
  const port = engine.port;
  const stopped = Date.now();
  await engine.stop();
  await page.waitForFunction(() => document.getElementById("service-status").textContent === "Disconnected", null, { timeout: 2000 });
  const took = Date.now() - stopped;
  assert.ok(took < 2000, `Disconnected after ${took} ms`);
  assert.equal(await text("#freshness"), "Stale");
  assert.equal(await page.evaluate(() => document.body.classList.contains("stale")), true);
  // The data is kept, marked stale, not emptied.
  assert.notEqual(await text("#endpoint-count"), "-");
  await screenshot(page, "engine-page-disconnected");

  engine = await session.startEngine({ port, toolsDir: tools.dir, args: ["-ui", path.join(session.binDir, "ostrel-app.html")] });
  await page.waitForFunction(() => document.getElementById("service-status").textContent === "Connected", null, { timeout: 15000 });
  assert.equal(await text("#freshness"), "Current");
  assert.equal(await page.evaluate(() => document.body.classList.contains("stale")), false);
  await page.waitForFunction(() => document.getElementById("event-stream-state").textContent === "CONNECTED", null, { timeout: 10000 });
});

test("every view, then the stopped engine, without a script error", async () => {
  for (const view of ["overview", "endpoints", "exposure", "drift", "firewall", "timeline", "history", "diagnostics"]) {
    await page.click(`.nav-link[data-view="${view}"]`);
    assert.equal(await page.evaluate(() => document.body.dataset.view), view);
    if (view === "endpoints") await page.click("#clear-filters");
    await page.waitForTimeout(300); // past the panel's fade-in
    await screenshot(page, "engine-page-" + view);
  }

  await engine.stop();
  await page.click('.nav-link[data-view="overview"]');
  await page.click("#refresh");
  await page.waitForFunction(() => document.getElementById("service-status").textContent === "Service missing", null, { timeout: 15000 });
  assert.equal(await text("#service-copy"), "Ostrel service is not reachable.");
  assert.match(await text("#posture-detail"), /engine that served it is not responding/);
  assert.match(await text("#service-action-status"), /^Not available here/);
  await screenshot(page, "engine-page-stopped");
  assert.deepEqual(pageErrors.map(String), []);
});
