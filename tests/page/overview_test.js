// Loading, every view, the endpoint table with its filters and the inspector, the rail's
// keyboard rule and the raw snapshot, against a live engine.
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

let exposedPort;
let loopbackPort;

before(async () => {
  // Two listeners of this test's own, one network-facing and one loopback-only, so the
  // table has rows whose identity the test knows.
  exposedPort = await listen("0.0.0.0");
  loopbackPort = await listen("127.0.0.1");
  session = await openSession();
  page = session.page;
  await waitConnected(page);
});

after(async () => {
  await session?.close();
  for (const server of servers) server.close();
});

const text = (id) => page.locator("#" + id).textContent();
const rowTexts = () => page.locator("#endpoint-rows tr").allTextContents();

test("the page fills every panel from the live engine", async () => {
  assert.equal(await text("freshness"), "Current");
  assert.equal(await text("collection-state"), "CURRENT");
  assert.equal(await page.locator("#service-status-dot").getAttribute("class"), "status-dot ok");

  // The counts are the summary's: the test's own exposed listener is among them.
  const exposed = Number((await text("exposed-count")).replace(/\D/g, ""));
  assert.ok(exposed >= 1, "exposed count " + exposed);
  assert.equal(await text("scope-all"), await text("exposed-count"));
  assert.match(await text("snapshot-meta"), / captured [\d,.]+ endpoints at .+\.$/);
  assert.match(await text("posture-detail"), /bound to all interfaces\. Inspect scope and process ownership before taking action\.$/);
  assert.equal(await text("collector"), "linux_sock_diag");
  assert.match(await text("duration"), /^\d+\.\d ms$/);
  assert.match(await text("host-platform"), / \/ linux$/);

  // Findings from the summary: one entry per exposed listener, at most five.
  const findings = page.locator("#findings .finding");
  assert.ok((await findings.count()) >= 1 && (await findings.count()) <= 5);
  assert.match(await findings.first().getAttribute("class"), /\bwatch\b/);

  // Supporting data: the engine timeline, the rule inventory of the powershell stand-in
  // (no rules), the status of the engine the proxy supervises.
  await page.waitForFunction(() => document.getElementById("service-state").textContent !== "-");
  assert.equal(await text("service-state"), "running");
  assert.equal(await text("service-privilege"), "Not elevated");
  assert.match(await text("firewall-content"), /No Ostrel-owned firewall rules found\./);
  assert.match(await text("metric-history"), /^\d+$/);
  assert.equal(await page.locator("#service-start").isDisabled(), true);
  assert.match(await text("drift-content"), /No baseline comparison loaded\./);
  assert.deepEqual(session.pageErrors, []);
});

test("each view shows its own sections", async () => {
  const visible = (selector) => page.locator(selector).first().isVisible();
  const views = [
    ["overview", { "#findings-panel": true, "#exposure": true, "#endpoints": false, "#timeline": false }],
    ["endpoints", { "#endpoints": true, "#findings-panel": false, "#endpoint-count": false }],
    ["exposure", { "#exposure": true, "#findings-panel": false, "#endpoint-count": true }],
    ["drift", { "#drift": true, "#firewall": false, "#endpoints": false }],
    ["firewall", { "#firewall": true, "#drift": false }],
    ["timeline", { "#timeline": true, "#diagnostics": false, "#history": false }],
    ["history", { "#history": true, "#timeline": false, "#diagnostics": false }],
    ["diagnostics", { "#diagnostics": true, "#timeline": false }],
  ];
  for (const [view, expected] of views) {
    await page.click(`.nav-link[data-view="${view}"]`);
    assert.equal(await page.evaluate(() => document.body.dataset.view), view);
    assert.equal(await text("view-label"), view.toUpperCase());
    assert.equal(await page.locator(".nav-link.active").getAttribute("data-view"), view);
    assert.equal(await page.locator(".nav-link[aria-current=page]").count(), 1);
    for (const [selector, shown] of Object.entries(expected)) {
      assert.equal(await visible(selector), shown, `${selector} in the ${view} view`);
    }
    await page.waitForTimeout(250); // the panel's fade-in
    await screenshot(page, "view-" + view);
  }
  await page.click('.nav-link[data-view="endpoints"]');
  assert.equal(await text("view-title"), "Inspect every active endpoint.");
});

test("filters, search and selection drive the table and the inspector", async () => {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#clear-filters");
  // Listeners only by default: every row is a listener.
  for (const row of await rowTexts()) assert.match(row, /LISTENING/);

  await page.fill("#query", String(exposedPort));
  let rows = await rowTexts();
  assert.ok(rows.length >= 1);
  for (const row of rows) assert.ok(row.includes(String(exposedPort)), row);
  assert.match(await text("filter-count"), /^\d+ shown$/);
  assert.match(await text("inspector"), /is listening beyond loopback\. Confirm whether this should be reachable/);
  assert.match(await text("inspector"), new RegExp(`0\\.0\\.0\\.0:${exposedPort}`));

  // The scope select against the same search: the exposed listener is not loopback.
  await page.selectOption("#scope-filter", "loopback");
  // An empty view says why, in the terms the user set.
  assert.deepEqual(await rowTexts(), [
    `No endpoints match this view. None of the ${await text("endpoint-count")} endpoints is listening and with scope Loopback and matching "${exposedPort}".`,
  ]);
  assert.equal(await text("filter-count"), "0 shown");
  assert.match(await text("inspector"), /Select an endpoint/);

  // Listeners only and the state "Established" exclude each other.
  await page.click("#clear-filters");
  await page.selectOption("#state-filter", "ESTABLISHED");
  assert.match((await rowTexts()).join("|"), /^No endpoints match this view\. None of the [\d,]+ endpoints is listening and in state ESTABLISHED\.$/);

  // Search ignores letter case and matches the process name; a click selects.
  await page.click("#clear-filters");
  await page.fill("#query", "NODE");
  rows = page.locator("#endpoint-rows tr");
  assert.ok((await rows.count()) >= 2);
  const loopbackRow = page.locator("#endpoint-rows tr", { hasText: `127.0.0.1:${loopbackPort}` });
  await loopbackRow.click();
  assert.match(await page.locator("#endpoint-rows tr.selected").textContent(), new RegExp(`127\\.0\\.0\\.1:${loopbackPort}`));
  assert.match(await page.locator("#endpoint-rows tr.selected .pill").getAttribute("class"), /\bstable\b/);
  assert.match(await text("inspector"), /is bound to loopback only\. This is typically local-machine exposure\./);
  assert.equal(await page.locator("#inspector dd").last().textContent(), `tcp|127.0.0.1|${loopbackPort}|0.0.0.0|0|${process.pid}`);
  const terminate = page.locator("#inspector button", { hasText: "Preview terminate" });
  assert.equal(await terminate.isDisabled(), false);

  // Clear restores the defaults.
  await page.click("#clear-filters");
  assert.equal(await page.inputValue("#query"), "");
  assert.equal(await page.isChecked("#listeners-only"), true);
  assert.equal(await page.inputValue("#scope-filter"), "all");
  await screenshot(page, "endpoints-selected");
});

test("arrow keys, Home and End move the focus along the rail without switching views", async () => {
  await page.click('.nav-link[data-view="overview"]');
  const focused = () => page.evaluate(() => document.activeElement.dataset.view);
  await page.focus('.nav-link[data-view="overview"]');
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "endpoints");
  await page.keyboard.press("End");
  assert.equal(await focused(), "diagnostics");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "overview");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "diagnostics");
  await page.keyboard.press("Home");
  assert.equal(await focused(), "overview");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "overview");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "endpoints");
});

test("the raw snapshot opens as indented JSON and closes again", async () => {
  await page.click('.nav-link[data-view="diagnostics"]');
  await page.click("#show-raw");
  await page.waitForFunction(() => !document.getElementById("raw-snapshot").hidden);
  const raw = JSON.parse(await text("raw-snapshot"));
  assert.equal(raw.platform, "linux");
  assert.ok(Array.isArray(raw.sockets));
  assert.match(await text("raw-snapshot"), /^\{\n {2}"/);
  assert.equal(await text("show-raw"), "Hide raw snapshot");
  await screenshot(page, "diagnostics-raw");
  await page.click("#show-raw");
  assert.equal(await page.locator("#raw-snapshot").isHidden(), true);
  assert.equal(await text("show-raw"), "View raw snapshot");
});

test("Refresh reloads and leaves the button enabled", async () => {
  await page.click("#refresh");
  await waitConnected(page);
  await page.waitForFunction(() => !document.getElementById("refresh").disabled);
  assert.equal(await text("freshness"), "Current");
});

test("an installed service without elevation is named in the words of the engine's platform", async () => {
  // The proxy's status is turned into that of an installed, unelevated service: the one
  // status whose texts name the service. The engine itself runs on Linux here.
  const installed = { installed: true, state: "running", mode: "windows-service", account: "root", privileged: false, error: "" };
  await page.route("**/service/status", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(installed) }));
  try {
    await page.click("#refresh");
    await page.waitForFunction(() => document.getElementById("service-engine").textContent === "systemd service", null, { timeout: 20000 });
    assert.match(await text("host-platform"), / \/ linux$/);
    assert.equal(await text("service-action-status"), "Install or start the systemd service for protected actions.");
  } finally {
    await page.unroute("**/service/status");
  }
  await page.click("#refresh");
  await page.waitForFunction(() => document.getElementById("service-engine").textContent === "User-session engine", null, { timeout: 20000 });
});
