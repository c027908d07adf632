// WCAG 2.1 AA in both pages, checked by axe-core: every view, the two preview dialogs
// and the stopped engine, with no violation of impact serious or critical; and the way
// from the rail to a row, the inspector and a dialog, and back, by keyboard alone.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const path = require("node:path");
const session = require("./support/session");
const { seriousViolations } = require("./support/axe");

const VIEWS = ["overview", "endpoints", "exposure", "drift", "firewall", "timeline", "history", "diagnostics"];

let listeners = [];
let desktop;
let engine;
let engineContext;
let enginePage;

function listen() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "0.0.0.0", () => resolve(server));
  });
}

before(async () => {
  await session.waitForQuietHost();
  listeners = [await listen(), await listen()];
  desktop = await session.openSession();
  await session.waitConnected(desktop.page);

  const tools = session.firewallStandIns();
  const port = await session.freePort();
  engine = await session.startEngine({ port, toolsDir: tools.dir, args: ["-ui", path.join(session.binDir, "ostrel-app.html")] });
  engineContext = await session.launchBrowser();
  enginePage = engineContext.pages()[0] || (await engineContext.newPage());
  await enginePage.goto(`http://127.0.0.1:${port}/`);
  await session.waitConnected(enginePage);
});

after(async () => {
  await desktop?.close();
  await engineContext?.close().catch(() => {});
  await engine?.stop();
  for (const server of listeners) server.close();
});

// Shows the listener's row, selected, in the endpoints view (a load may predate it).
async function selectListener(page, port) {
  await page.click('.nav-link[data-view="endpoints"]');
  await page.fill("#query", String(port));
  const row = page.locator("#endpoint-rows tr", { hasText: `0.0.0.0:${port}` });
  for (let i = 0; i < 20 && (await row.count()) === 0; i++) {
    await new Promise((r) => setTimeout(r, 300));
    await page.click("#refresh");
    await session.waitConnected(page);
  }
  await row.first().click();
}

// Every view and both preview dialogs; returns what axe found, labelled.
async function audit(page, label) {
  const found = [];
  const check = async (where) => {
    await page.waitForTimeout(300); // past the panels' fade-in
    for (const line of await seriousViolations(page)) found.push(`${label} ${where}: ${line}`);
  };
  for (const view of VIEWS) {
    await page.click(`.nav-link[data-view="${view}"]`);
    await check(view);
  }
  await selectListener(page, listeners[0].address().port);
  for (const opener of ["Preview block", "Preview terminate"]) {
    await page.locator("#inspector button", { hasText: opener }).click();
    await page.waitForFunction(() => /^Preview (passed|blocked)/.test(document.getElementById("action-status").textContent), null, {
      timeout: 15000,
    });
    await check(opener + " dialog");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("action-dialog").open);
  }
  await page.fill("#query", "");
  return found;
}

test("the desktop program's page has no serious or critical violation", async () => {
  assert.deepEqual(await audit(desktop.page, "desktop"), []);
  assert.deepEqual(desktop.pageErrors.map(String), []);
});

test("the engine's page has none, also with the engine stopped", async () => {
  const found = await audit(enginePage, "engine");
  await session.screenshot(enginePage, "accessible-endpoints");
  await engine.stop();
  await enginePage.click('.nav-link[data-view="overview"]');
  await enginePage.click("#refresh");
  await enginePage.waitForFunction(() => document.getElementById("service-status").textContent === "Service missing", null, {
    timeout: 15000,
  });
  for (const view of ["overview", "diagnostics"]) {
    await enginePage.click(`.nav-link[data-view="${view}"]`);
    await enginePage.waitForTimeout(300);
    for (const line of await seriousViolations(enginePage)) found.push(`engine stopped ${view}: ${line}`);
  }
  assert.deepEqual(found, []);
});

test("by keyboard alone: rail, a row, the inspector, a preview dialog, and back with Escape", async () => {
  const page = desktop.page;
  const active = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { tag: el.tagName, text: el.textContent.trim().slice(0, 60), inDialog: Boolean(el.closest("dialog")), row: el.matches("#endpoint-rows tr") };
    });
  await page.click('.nav-link[data-view="overview"]');
  await page.focus('.nav-link[data-view="overview"]');
  await page.keyboard.press("ArrowDown");
  assert.equal((await active()).text.includes("Endpoints"), true);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "endpoints");

  // Tab on to the table's one stop: the selected row.
  let now = await active();
  for (let i = 0; i < 30 && !now.row; i++) {
    await page.keyboard.press("Tab");
    now = await active();
  }
  assert.equal(now.row, true, "Tab reaches a row of the table");
  // The arrows move the selection and the focus together, and the inspector follows.
  // (A live event may move the selection too, and the focus goes with it.)
  const shown = () =>
    page.evaluate(() => ({
      focused: document.activeElement.matches("#endpoint-rows tr.selected"),
      row: document.activeElement.children[1]?.textContent,
      inspector: document.querySelector("#inspector .inspector-binding")?.textContent,
    }));
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowDown");
  const moved = await shown();
  assert.equal(moved.focused, true, "the focus is on the selected row");
  assert.equal(moved.inspector, moved.row);

  // On to the inspector's first action, which opens the dialog.
  for (let i = 0; i < 10 && now.text !== "Preview block"; i++) {
    await page.keyboard.press("Tab");
    now = await active();
  }
  assert.equal(now.text, "Preview block");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("action-dialog").open);
  assert.equal((await active()).inDialog, true, "the dialog takes the focus");
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    assert.equal((await active()).inDialog, true, "Tab stays inside the open dialog");
  }
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("action-dialog").open);
  assert.equal((await active()).text, "Preview block", "the focus is back where it was");
});
