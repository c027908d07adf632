// The History view on both pages, against real engines that keep their history: the
// kept record loads newest first, a filter reaches the engine and narrows it, a refused
// filter names its parameter, the pages turn with the cursor, the chart draws the
// engine's points by reach, and axe-core finds nothing serious. The listener the test
// watches belongs to a program named in markup, which must stay text. An engine that
// runs without history says so.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const session = require("./support/session");
const { seriousViolations } = require("./support/axe");

const FIELDS = ["port", "protocol", "process", "pid", "address", "scope", "type", "since", "until", "limit"];
const HOSTILE_NAME = "<i>x<i>";

const pages = {};
const cleanups = [];
let listener;

// A listener on all interfaces, owned by a copy of perl whose file name is markup: the
// engine names a process after its executable.
async function hostileListener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-hostile-"));
  const program = path.join(dir, HOSTILE_NAME);
  fs.copyFileSync("/usr/bin/perl", program);
  fs.chmodSync(program, 0o755);
  const script = '$|=1; my $s = IO::Socket::INET->new(Listen => 5, LocalAddr => "0.0.0.0", LocalPort => 0) or die; print $s->sockport, "\\n"; sleep 600;';
  const child = spawn(program, ["-MIO::Socket::INET", "-e", script], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error("the listener exited with " + code)));
  });
  return {
    port,
    pid: child.pid,
    close: async () => {
      child.kill("SIGKILL");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Until the engine's history holds the opening of the listener.
async function kept(enginePort, port) {
  await session.waitFor(
    async () => {
      const response = await fetch(`http://127.0.0.1:${enginePort}/api/history?port=${port}&type=socket_opened`);
      return response.ok && (await response.json()).entries.length > 0;
    },
    20000,
    `the opening of port ${port} in the history of the engine on ${enginePort}`,
  );
}

const appPage = path.join(session.binDir, "ostrel-app.html");

// The engine's own page in a browser of its own.
async function enginePage(args = []) {
  const tools = session.firewallStandIns();
  const port = await session.freePort();
  const engine = await session.startEngine({ port, toolsDir: tools.dir, args: ["-ui", appPage, ...args] });
  const context = await session.launchBrowser();
  cleanups.push(() => engine.stop(), () => context.close());
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  await page.goto(`http://127.0.0.1:${port}/`);
  await session.waitConnected(page);
  return { page, pageErrors, enginePort: port };
}

before(async () => {
  const desktop = await session.openSession();
  cleanups.push(() => desktop.close());
  await session.waitConnected(desktop.page);
  pages.desktop = {
    page: desktop.page,
    pageErrors: desktop.pageErrors,
    enginePort: desktop.engine.port,
    routes: { entries: "/service/history", endpoints: "/service/history/endpoints", listeners: "/service/history/listeners" },
  };
  pages.engine = {
    ...(await enginePage()),
    routes: { entries: "/api/history", endpoints: "/api/history/endpoints", listeners: "/api/history/listeners" },
  };
  listener = await hostileListener();
  cleanups.push(() => listener.close());
  await Promise.all(Object.values(pages).map((p) => kept(p.enginePort, listener.port)));
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

// The answer to the request of `route` that `action` makes the page send, once the page
// has shown it.
async function answerTo(p, route, action) {
  const [response] = await Promise.all([
    p.page.waitForResponse((response) => new URL(response.url()).pathname === route, { timeout: 30000 }),
    action(),
  ]);
  await p.page.waitForFunction(() => !/^Searching/.test(document.getElementById("history-status").textContent));
  return { url: new URL(response.url()), status: response.status(), body: await response.json() };
}

// Every field of the form at once: the ones named to their value, the rest emptied.
async function fillForm(page, filters) {
  await page.evaluate(
    ([fields, values]) => {
      const form = document.getElementById("history-form");
      for (const name of fields) {
        const field = form.elements.namedItem(name);
        field.value = values[name] ?? "";
        if (field.value !== (values[name] ?? "")) throw new Error(`${name} cannot be ${values[name]}`);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
    },
    [FIELDS, filters],
  );
}

async function search(p, filters, route = p.routes.entries) {
  await fillForm(p.page, filters);
  return answerTo(p, route, () => p.page.click("#history-search"));
}

// The cells of each row of a table body, as text.
const cells = (page, body) =>
  page.locator(`#${body} tr`).evaluateAll((rows) => rows.map((row) => Array.from(row.cells, (td) => td.textContent)));
const text = (page, id) => page.locator("#" + id).textContent();

async function audit(p, where, found) {
  await p.page.waitForTimeout(250); // past the panel's fade-in
  for (const line of await seriousViolations(p.page)) found.push(`${where}: ${line}`);
}

for (const name of ["desktop", "engine"]) {
  test(`${name}: the view loads the kept record newest first, and a port filter narrows it to the listener`, async () => {
    const p = pages[name];
    const { page } = p;
    const first = await answerTo(p, p.routes.entries, () => page.click('.nav-link[data-view="history"]'));
    assert.equal(first.status, 200);
    assert.equal(await text(page, "view-title"), "Look back at what was exposed.");
    const all = first.body.entries;
    assert.ok(all.length > 0);
    const rows = await cells(page, "history-entry-rows");
    // Row by row the engine's order, which is newest first.
    assert.deepEqual(
      rows.map((row) => row[4]),
      all.map((entry) => entry.message || "-"),
    );
    assert.match(await text(page, "history-status"), /, newest first/);

    const narrowed = await search(p, { port: String(listener.port) });
    assert.equal(narrowed.url.searchParams.get("port"), String(listener.port));
    const found = await cells(page, "history-entry-rows");
    assert.ok(found.length >= 1 && found.length < all.length, `${found.length} of ${all.length}`);
    for (const row of found) assert.ok(row.join(" ").includes(String(listener.port)), row.join(" | "));
    const opened = found.find((row) => row[2] === "socket_opened");
    assert.ok(opened, found.map((row) => row.join(" | ")).join("\n"));
    assert.equal(opened[1], "Event");
    assert.equal(opened[5], `TCP 0.0.0.0:${listener.port}`);
    // The owner's name is markup, shown as the characters it is.
    assert.equal(opened[6], `${HOSTILE_NAME} (${listener.pid})`);
    assert.equal(await page.locator("#history i").count(), 0);
    assert.equal(await page.isDisabled("#history-newer"), true);
    assert.equal(await page.isDisabled("#history-older"), narrowed.body.nextCursor === null);

    // The name travels in the query as it is, markup and all, and matches exactly.
    const byName = await search(p, { process: HOSTILE_NAME });
    assert.equal(byName.url.searchParams.get("process"), HOSTILE_NAME);
    const named = await cells(page, "history-entry-rows");
    assert.ok(named.length >= 1);
    for (const row of named) assert.match(row[6], /^<i>x<i> \(\d+\)$/);

    const violations = [];
    await audit(p, name + " records", violations);
    assert.deepEqual(violations, []);
  });

  test(`${name}: by keyboard to the sightings, where the listener is open with its owner`, async () => {
    const p = pages[name];
    const { page } = p;
    await fillForm(page, { port: String(listener.port) });
    await page.focus("#history-tab-entries");
    const sightings = await answerTo(p, p.routes.endpoints, () => page.keyboard.press("ArrowRight"));
    assert.equal(sightings.url.searchParams.get("port"), String(listener.port));
    assert.equal(await page.evaluate(() => document.activeElement.id), "history-tab-endpoints");
    assert.equal(await page.getAttribute("#history-tab-endpoints", "aria-selected"), "true");
    assert.equal(await page.isVisible("#history-endpoints-panel"), true);
    assert.equal(await page.isVisible("#history-entries-panel"), false);
    // The type filter offers what the sightings know.
    assert.deepEqual(await page.locator("#history-type option").evaluateAll((options) => options.map((o) => o.value)), ["", "listener", "connection"]);

    const rows = await cells(page, "history-endpoint-rows");
    const row = rows.find((cellTexts) => cellTexts[3] === `0.0.0.0:${listener.port}`);
    assert.ok(row, rows.map((r) => r.join(" | ")).join("\n"));
    assert.equal(row[2], "TCP");
    assert.equal(row[6], "All interfaces");
    assert.equal(row[7], `${HOSTILE_NAME} (${listener.pid})`);
    assert.equal(row[8], "Open");
    assert.equal(await page.locator("#history i").count(), 0);

    const violations = [];
    await audit(p, name + " sightings", violations);
    assert.deepEqual(violations, []);

    // Tab leaves the tab list for the table.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "history-endpoints-frame");
    await page.focus("#history-tab-endpoints");
    await answerTo(p, p.routes.entries, () => page.keyboard.press("Home"));
    assert.equal(await page.getAttribute("#history-tab-entries", "aria-selected"), "true");
  });

  test(`${name}: a refused filter shows the engine's error naming the parameter`, async () => {
    const p = pages[name];
    const { page } = p;
    const cases = [
      { filters: { port: "70000" }, parameter: "port" },
      { filters: { pid: "-1" }, parameter: "pid" },
      { filters: { since: "yesterday" }, parameter: "since" },
      { filters: { limit: "1001" }, parameter: "limit" },
    ];
    const violations = [];
    for (const c of cases) {
      const refused = await search(p, c.filters);
      assert.equal(refused.status, 400, JSON.stringify(c));
      const status = await text(page, "history-status");
      assert.ok(status.startsWith("The engine refused the search: " + refused.body.error), status);
      assert.match(status, new RegExp(`parameter "${c.parameter}"`));
      assert.equal(await page.getAttribute(`#history-form [name="${c.parameter}"]`, "aria-invalid"), "true");
      assert.equal(await page.locator("#history-form [aria-invalid]").count(), 1);
      assert.deepEqual(await cells(page, "history-entry-rows"), [["No results to show."]]);
      if (c.parameter === "since") {
        await page.waitForFunction(() => document.querySelector("#history-chart .empty-mark")?.textContent === "!");
        assert.match(await text(page, "history-chart"), /invalid parameter "since"/);
      }
    }
    await audit(p, name + " refused", violations);
    assert.deepEqual(violations, []);

    // The next search starts without the mark.
    await search(p, {});
    assert.equal(await page.locator("#history-form [aria-invalid]").count(), 0);
  });

  test(`${name}: Older and Newer turn the pages with the engine's cursor`, async () => {
    const p = pages[name];
    const { page } = p;
    // A range that has ended, so that the newest page stays the same while the test
    // turns the pages; the writer has had a second to store it.
    const until = new Date(Date.now() - 1000).toISOString().replace(/\.\d+Z$/, "Z");
    await new Promise((r) => setTimeout(r, 1000));
    const newest = await search(p, { until, limit: "2" });
    assert.equal(newest.url.searchParams.get("cursor"), null);
    assert.equal(newest.body.entries.length, 2);
    assert.notEqual(newest.body.nextCursor, null);
    const firstRows = await cells(page, "history-entry-rows");
    assert.equal(await text(page, "history-page"), "Page 1");

    await page.focus("#history-older");
    const older = await answerTo(p, p.routes.entries, () => page.keyboard.press("Enter"));
    assert.equal(older.url.searchParams.get("cursor"), String(newest.body.nextCursor));
    assert.equal(older.url.searchParams.get("until"), until);
    assert.equal(older.url.searchParams.get("limit"), "2");
    assert.equal(await text(page, "history-page"), "Page 2");
    const ids = (answer) => answer.body.entries.map((entry) => entry.id);
    assert.equal(ids(older).filter((id) => ids(newest).includes(id)).length, 0, "the pages do not overlap");
    const oldestShown = Date.parse(newest.body.entries.at(-1).atUtc);
    for (const entry of older.body.entries) assert.ok(Date.parse(entry.atUtc) <= oldestShown, entry.atUtc);
    assert.deepEqual(
      (await cells(page, "history-entry-rows")).map((row) => row[4]),
      older.body.entries.map((entry) => entry.message || "-"),
    );

    await page.focus("#history-newer");
    const back = await answerTo(p, p.routes.entries, () => page.keyboard.press("Enter"));
    assert.equal(back.url.searchParams.get("cursor"), null);
    assert.deepEqual(await cells(page, "history-entry-rows"), firstRows);
    assert.equal(await text(page, "history-page"), "Page 1");
    // Newer turned disabled under the keyboard, which went on to Older.
    assert.equal(await page.isDisabled("#history-newer"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "history-older");
  });

  test(`${name}: the chart draws the engine's listeners by reach over the range`, async () => {
    const p = pages[name];
    const { page } = p;
    await fillForm(page, { since: "30m", port: String(listener.port) });
    // Whatever chart the last search drew goes, so that the one looked at is this one's.
    await page.evaluate(() => document.querySelector("#history-chart svg")?.remove());
    const chart = await answerTo(p, p.routes.listeners, () => page.click("#history-search"));
    assert.equal(chart.url.searchParams.get("since"), "30m");
    assert.equal(chart.url.searchParams.get("port"), null, "the chart takes the range only");
    const points = chart.body.points;
    assert.ok(points.length >= 1);
    await page.waitForSelector("#history-chart svg.listener-chart");
    const lines = await page
      .locator("#history-chart path.chart-line")
      .evaluateAll((paths) => paths.map((path) => ({ reach: path.dataset.reach, segments: path.getAttribute("d").split(/[ML]/).filter(Boolean).length })));
    assert.deepEqual(lines, [
      { reach: "all", segments: points.length },
      { reach: "specific", segments: points.length },
      { reach: "loopback", segments: points.length },
    ]);
    const latest = points.at(-1);
    const description = await text(page, "history-chart-desc");
    assert.match(
      description,
      new RegExp(`Latest: ${latest.allInterfaces} on all interfaces, ${latest.specificInterface} on one interface, ${latest.loopback} on loopback\\.`),
    );
    assert.ok(latest.allInterfaces >= 1, "the test's own listener is on all interfaces");
    // The line's end stands at its latest count: higher counts are drawn higher.
    const ends = await page.locator("#history-chart circle.chart-end").evaluateAll((circles) => circles.map((c) => Number(c.getAttribute("cy"))));
    const counts = [latest.allInterfaces, latest.specificInterface, latest.loopback];
    for (let a = 0; a < 3; a++) {
      for (let b = 0; b < 3; b++) if (counts[a] > counts[b]) assert.ok(ends[a] < ends[b], `${counts} drawn at ${ends}`);
    }
    await page.waitForTimeout(250);
    await session.screenshot(page, `history-${name}`);
    assert.deepEqual(p.pageErrors.map(String), []);
  });
}

test("an engine without history says so on its page, in the table and in the chart", async () => {
  const p = await enginePage(["-history", "off"]);
  const off = await answerTo(p, "/api/history", () => p.page.click('.nav-link[data-view="history"]'));
  assert.equal(off.status, 503);
  const message = "History is off: this engine runs without a history store, so there is no kept record to search.";
  assert.equal(await text(p.page, "history-status"), message);
  await p.page.waitForFunction(() => document.querySelector("#history-chart .empty-mark")?.textContent === "!");
  assert.match(await text(p.page, "history-chart"), new RegExp(message.replace(/[.,:]/g, "\\$&")));
  assert.deepEqual(await cells(p.page, "history-entry-rows"), [["No results to show."]]);
  const violations = [];
  await audit(p, "history off", violations);
  assert.deepEqual(violations, []);
  assert.deepEqual(p.pageErrors.map(String), []);
});
