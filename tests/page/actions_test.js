// Protected actions through the dialog: the dry-run preview, the locked apply step, a
// block that runs the nft stand-in, and the termination of a real listening child.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { spawn } = require("node:child_process");
const { openSession, screenshot, waitConnected, waitFor } = require("./support/session");

let session;
let page;
let exposed;
let exposedPort;

before(async () => {
  exposed = net.createServer();
  await new Promise((resolve) => exposed.listen(0, "0.0.0.0", resolve));
  exposedPort = exposed.address().port;
  session = await openSession();
  page = session.page;
  await waitConnected(page);
  await page.click('.nav-link[data-view="endpoints"]');
});

after(async () => {
  await session?.close();
  exposed?.close();
});

const text = (selector) => page.locator(selector).textContent();
const dialogOpen = () => page.evaluate(() => document.getElementById("action-dialog").open);

async function selectRow(binding) {
  // The search matches fields one by one, so it is given the port alone.
  await page.fill("#query", binding.split(":").pop());
  const row = page.locator("#endpoint-rows tr", { hasText: binding });
  // A load shows the engine's latest capture, which may predate the endpoint by one
  // sampling interval: load again until it is listed.
  for (let i = 0; i < 20 && (await row.count()) === 0; i++) {
    await new Promise((r) => setTimeout(r, 300));
    await page.click("#refresh");
    await waitConnected(page);
  }
  await row.first().click();
  assert.match(await text("#endpoint-rows tr.selected"), new RegExp(binding.replace(/\./g, "\\.")));
}

async function openFromInspector(label) {
  await page.locator("#inspector button", { hasText: label }).click();
  assert.equal(await dialogOpen(), true);
}

const previewDone = () =>
  page.waitForFunction(() => /^Preview (passed|blocked)/.test(document.getElementById("action-status").textContent), null, { timeout: 15000 });

test("a firewall preview shows the commands and apply runs nft only once confirmed", async () => {
  await selectRow(`0.0.0.0:${exposedPort}`);
  await openFromInspector("Preview block");
  assert.equal(await text("#action-title"), "Preview block firewall rule");
  assert.equal(await text("#action-detail"), `TCP/${exposedPort} owned by node.`);
  assert.equal(await page.locator("#action-risk").isHidden(), true);
  assert.deepEqual(await page.locator("#action-facts dd").allTextContents(), ["Block Port", `TCP/${exposedPort}`]);
  await previewDone();
  assert.equal(await text("#action-status"), "Preview passed. No host change has been made.");
  assert.match(await page.locator("#action-status").getAttribute("class"), /\bready\b/);
  const preview = JSON.parse(await text("#action-preview"));
  assert.equal(preview.dryRun, true);
  assert.deepEqual(preview.commands, [
    "nft add table inet ostrel",
    "nft add chain inet ostrel input { type filter hook input priority 0 ; policy accept ; }",
    `nft insert rule inet ostrel input tcp dport ${exposedPort} drop comment "Ostrel-Block-Inbound-${exposedPort}-TCP"`,
  ]);
  assert.equal(await page.isDisabled("#action-submit"), false);
  await screenshot(page, "dialog-block-preview");
  assert.deepEqual(session.tools.calls().filter((c) => !c.includes(" list table ")), [], "a preview runs nothing");

  // Unticked, the submit button does nothing and the dialog stays open.
  await page.click("#action-submit");
  assert.equal(await dialogOpen(), true);
  assert.deepEqual(session.tools.calls().filter((c) => !c.includes(" list table ")), []);

  // Ticked and cancelled: closed, nothing sent.
  await page.check("#action-confirm");
  await page.locator("#action-form button", { hasText: "Cancel" }).click();
  assert.equal(await dialogOpen(), false);
  assert.equal(await text("#action-history-count"), "0");

  // Ticked and applied: the stand-in runs with the previewed commands' arguments.
  await openFromInspector("Preview block");
  await previewDone();
  await page.check("#action-confirm");
  await page.click("#action-submit");
  await page.waitForFunction(() => !document.getElementById("action-dialog").open, null, { timeout: 15000 });
  const calls = session.tools.calls().filter((c) => !c.includes(" list table "));
  assert.deepEqual(calls, preview.commands);
  assert.equal(await text("#action-history-count"), "1");
  const entry = page.locator("#action-history-list .action-history-item").first();
  assert.match(await entry.getAttribute("class"), /\bsuccess\b/);
  assert.match(await entry.textContent(), /^OKBlock Port/);
});

test("a preview that the engine refuses keeps Apply locked", async () => {
  // A listening child that is gone by the time of the preview: the engine's identity
  // check refuses, and the page must not let the action be applied.
  const child = spawn(process.execPath, ["-e", "require('net').createServer().listen(0,'127.0.0.1',function(){console.log(this.address().port)})"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const port = await new Promise((resolve) => child.stdout.once("data", (d) => resolve(Number(String(d).trim()))));
  await page.click("#refresh");
  await waitConnected(page);
  await selectRow(`127.0.0.1:${port}`);

  // The dialog opens while the child lives; its preview reaches the engine once the
  // child is gone. (Killed first, the kernel's events would tell the page of the end
  // before the click, and the page disables the action itself.)
  let release;
  let held = 0;
  const childGone = new Promise((resolve) => (release = resolve));
  await page.route("**/service/actions/kill-process", async (route) => {
    held++;
    await childGone;
    await route.continue();
  });
  try {
    await openFromInspector("Preview terminate");
    child.kill("SIGKILL");
    await new Promise((resolve) => child.once("exit", resolve));
    release();
    await previewDone();
    assert.equal(held, 1, "the preview went through the hold");
  } finally {
    await page.unroute("**/service/actions/kill-process");
  }
  assert.equal(await text("#action-status"), "Preview blocked: process endpoint identity changed; refresh before terminating");
  assert.match(await page.locator("#action-status").getAttribute("class"), /\berror\b/);
  assert.equal(await page.isDisabled("#action-submit"), true);
  await page.check("#action-confirm");
  assert.equal(await page.isDisabled("#action-submit"), true);
  await screenshot(page, "dialog-preview-blocked");
  await page.keyboard.press("Escape");
  assert.equal(await dialogOpen(), false);
});

test("terminating a real listening child records OK and the process is gone", async () => {
  const child = spawn(process.execPath, ["-e", "require('net').createServer().listen(0,'127.0.0.1',function(){console.log(this.address().port)})"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  try {
    const port = await new Promise((resolve) => child.stdout.once("data", (d) => resolve(Number(String(d).trim()))));
    await page.click("#refresh");
    await waitConnected(page);
    await selectRow(`127.0.0.1:${port}`);
    await openFromInspector("Preview terminate");
    assert.equal(await text("#action-title"), "Review process termination");
    assert.match(await text("#action-detail"), new RegExp(`^This will terminate PID ${child.pid} if its endpoint identity .* The process owner is attributed\\.$`));
    assert.equal(await text("#action-confirm-copy"), `I understand this will terminate PID ${child.pid}.`);
    assert.equal(await text("#action-submit"), "Terminate process");
    // The engine the proxy found runs under this user, not privileged.
    assert.match(await text("#action-risk"), /^High impact: the current engine is not elevated\./);
    assert.deepEqual(await page.locator("#action-facts dd").allTextContents(), [
      "node",
      String(child.pid),
      `127.0.0.1:${port}`,
      "LISTENING",
      "Fingerprint locked",
    ]);
    await previewDone();
    assert.equal(await text("#action-status"), "Preview passed. The action is ready for explicit confirmation.");
    await screenshot(page, "dialog-terminate-preview");
    await page.check("#action-confirm");
    await page.click("#action-submit");
    await page.waitForFunction(() => !document.getElementById("action-dialog").open, null, { timeout: 15000 });

    const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r({ timeout: true }), 10000))]);
    assert.ok(!ended.timeout, "the child ended within 10 s");
    assert.ok(ended.code !== null || ended.signal !== null, "the child ended");
    const entry = page.locator("#action-history-list .action-history-item").first();
    assert.match(await entry.getAttribute("class"), /\bsuccess\b/);
    assert.match(await entry.textContent(), /^OKKill Process/);
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
  } finally {
    child.kill("SIGKILL");
  }
});

test("Preview clear targets only Ostrel-owned rules", async () => {
  await page.click('.nav-link[data-view="firewall"]');
  await page.click("#remove-all-rules");
  assert.equal(await text("#action-title"), "Preview firewall cleanup");
  assert.deepEqual(await page.locator("#action-facts dd").allTextContents(), ["Remove All Rules", "Ostrel-owned rules"]);
  await previewDone();
  assert.match(await text("#action-status"), /^Preview passed\./);
  assert.deepEqual(JSON.parse(await text("#action-preview")).dryRun, true);
  await page.locator("#action-form button[aria-label=Close]").click();
  assert.equal(await dialogOpen(), false);

  // The inventory refresh asks the nft stand-in again.
  const inventory = (c) => c === "nft -j list table inet ostrel";
  const before = session.tools.calls().filter(inventory).length;
  await page.click("#refresh-rules");
  await waitFor(async () => session.tools.calls().filter(inventory).length > before, 10000, "an inventory call");
  await page.waitForFunction(() => !document.getElementById("refresh-rules").disabled);
  assert.match(await text("#firewall-content"), /No Ostrel-owned firewall rules found\./);
});
