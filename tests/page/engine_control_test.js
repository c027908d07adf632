// Without an engine the page shows the stopped state; "Start engine" has the proxy
// start a sibling engine from beside the harness, and the page comes back.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { openSession, screenshot, waitConnected, waitFor, freePort } = require("./support/session");

let session;
let siblingPort;

after(async () => {
  // The session ends the sibling engine with itself.
  await session?.close();
});

test("the stopped state, then Start engine brings a sibling engine back", async () => {
  // A copy of the harness in a folder without ostrel-service beside it: supervision has
  // nothing to start until the test puts the engine there.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-harness-"));
  const binDir = process.env.OSTREL_BIN_DIR || path.join(__dirname, "..", "..", "build", "bin");
  fs.copyFileSync(path.join(binDir, "ostrel-page-harness"), path.join(folder, "ostrel-page-harness"));
  fs.chmodSync(path.join(folder, "ostrel-page-harness"), 0o755);
  siblingPort = await freePort();
  session = await openSession({ harnessBin: path.join(folder, "ostrel-page-harness"), enginePort: siblingPort, noEngine: true });
  const page = session.page;

  await page.waitForFunction(() => document.getElementById("service-status").textContent === "Service missing", null, { timeout: 30000 });
  const text = (id) => page.locator("#" + id).textContent();
  assert.equal(await text("freshness"), "Stopped");
  assert.equal(await text("collection-state"), "STOPPED");
  assert.equal(await page.locator("#service-status-dot").getAttribute("class"), "status-dot error");
  assert.equal(await text("posture"), "Service unavailable");
  assert.equal(await text("endpoint-count"), "-");
  assert.match(await text("findings"), /Background service unavailable/);
  assert.match(await text("drift-content"), /Drift unavailable while the service is stopped\./);
  assert.match(await text("timeline-content"), /Timeline unavailable while the service is stopped\./);
  assert.equal(await text("service-copy"), "User-session engine; privileged actions may be denied");
  assert.match(await page.locator("#service-action-status").getAttribute("class"), /\berror\b/);
  assert.equal(await page.isDisabled("#service-start"), false);
  await page.click('.nav-link[data-view="diagnostics"]');
  await screenshot(page, "stopped-diagnostics");

  fs.symlinkSync(process.env.OSTREL_SERVICE_BIN || path.join(binDir, "ostrel-service"), path.join(folder, "ostrel-service"));
  await page.click("#service-start");
  await waitConnected(page);
  await page.waitForFunction(() => document.getElementById("service-state").textContent === "running", null, { timeout: 20000 });
  assert.equal(await text("service-engine"), "User-session engine");
  // The pressed button is enabled again when its command ends, even with the engine up
  // (until the next status rendering disables it).
  await page.waitForFunction(() => !document.getElementById("service-start").disabled, null, { timeout: 20000 });
  assert.notEqual(await text("endpoint-count"), "-");
  await waitFor(async () => (await fetch(`http://127.0.0.1:${siblingPort}/api/health`)).ok, 5000, "the sibling engine");
  await screenshot(page, "started-diagnostics");
});
