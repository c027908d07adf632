// What the page says when the engine fails around a command: a failure the engine
// answers in plain text shows the engine's own words, and an action that was applied
// stays recorded as applied when the reload after it fails.
//
// The harness runs from a folder without ostrel-service beside it, so once the test
// stops the engine, supervision has nothing to start in its place.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { openSession, screenshot, waitConnected } = require("./support/session");

let session;
let page;
let exposed;
let exposedPort;

before(async () => {
  exposed = net.createServer();
  await new Promise((resolve) => exposed.listen(0, "0.0.0.0", resolve));
  exposedPort = exposed.address().port;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-harness-"));
  const binDir = process.env.OSTREL_BIN_DIR || path.join(__dirname, "..", "..", "build", "bin");
  fs.copyFileSync(path.join(binDir, "ostrel-page-harness"), path.join(folder, "ostrel-page-harness"));
  fs.chmodSync(path.join(folder, "ostrel-page-harness"), 0o755);
  session = await openSession({ harnessBin: path.join(folder, "ostrel-page-harness") });
  page = session.page;
  await waitConnected(page);
});

after(async () => {
  await session?.close();
  exposed?.close();
});

const text = (selector) => page.locator(selector).textContent();

test("a baseline save the engine refuses in plain text shows the engine's text", async () => {
  // A folder where the baseline file should go: the engine cannot put its file there.
  fs.mkdirSync(path.join(session.engine.workDir, "ostrel-baseline.json"));

  // What the engine itself answers, with its own token.
  const port = session.engine.port;
  const cookie = (await fetch(`http://127.0.0.1:${port}/`)).headers.get("set-cookie");
  const token = cookie.slice(cookie.indexOf("=") + 1, cookie.indexOf(";"));
  const direct = await fetch(`http://127.0.0.1:${port}/api/baseline`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Ostrel-Token": token },
    body: "{}",
  });
  assert.equal(direct.status, 500);
  assert.match(direct.headers.get("content-type"), /^text\/plain/);
  const engineText = (await direct.text()).trim();
  assert.ok(engineText.length > 0);

  await page.click('.nav-link[data-view="drift"]');
  await page.click("#save-baseline");
  await page.waitForFunction(() => !document.getElementById("save-baseline").disabled);
  // Each attempt writes its own temporary file first, and the text names it.
  const sameButTemporary = (t) => t.replace(/\.ostrel-baseline-\d+\.tmp/, ".ostrel-baseline-N.tmp");
  assert.match(engineText, /\.ostrel-baseline-\d+\.tmp/);
  assert.equal(sameButTemporary(await text("#drift-content")), "!" + sameButTemporary(engineText));
  await screenshot(page, "baseline-plain-text-failure");
});

test("an applied action whose reload fails stays recorded as applied, with a note", async () => {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.fill("#query", String(exposedPort));
  const row = page.locator("#endpoint-rows tr", { hasText: `0.0.0.0:${exposedPort}` });
  for (let i = 0; i < 20 && (await row.count()) === 0; i++) {
    await new Promise((r) => setTimeout(r, 300));
    await page.click("#refresh");
    await waitConnected(page);
  }
  await row.first().click();
  await page.locator("#inspector button", { hasText: "Preview block" }).click();
  await page.waitForFunction(() => /^Preview passed/.test(document.getElementById("action-status").textContent), null, {
    timeout: 15000,
  });

  // The confirmed request goes through to the engine and is applied there; the engine
  // then stops before its answer reaches the page, so the reload that follows fails.
  await page.route("**/service/actions/block-port", async (route) => {
    if (!JSON.parse(route.request().postData() || "{}").confirm) return route.continue();
    const response = await route.fetch();
    await session.engine.stop();
    await route.fulfill({ response });
  });
  await page.check("#action-confirm");
  await page.click("#action-submit");
  await page.waitForFunction(() => document.getElementById("service-status").textContent === "Service missing", null, {
    timeout: 30000,
  });

  assert.deepEqual(
    session.tools.calls().filter((c) => !c.includes(" list table ")),
    [
      "nft add table inet ostrel",
      "nft add chain inet ostrel input { type filter hook input priority 0 ; policy accept ; }",
      `nft insert rule inet ostrel input tcp dport ${exposedPort} drop comment "Ostrel-Block-Inbound-${exposedPort}-TCP"`,
    ],
  );
  assert.equal(await page.evaluate(() => document.getElementById("action-dialog").open), false);
  assert.equal(await text("#action-history-count"), "1");
  const entry = page.locator("#action-history-list .action-history-item").first();
  assert.match(await entry.getAttribute("class"), /\bsuccess\b/);
  assert.equal(
    await entry.locator(".history-message").textContent(),
    // An applied block carries no message of its own: its status stands for it.
    "applied (refresh failed: Ostrel service is not running.)",
  );
  assert.match(await entry.textContent(), /^OKBlock Port/);
  await page.click('.nav-link[data-view="overview"]');
  await screenshot(page, "applied-then-reload-failed");
});
