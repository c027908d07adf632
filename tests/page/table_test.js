// The endpoint table of the desktop program's page over every endpoint: sorting by
// each column, grouping by process, the forms of the search, why a view is empty, the
// exports (with a hostile process name), the address that keeps it all, the timeline's
// filters, the columns at narrow widths and the Terminate button's refusal.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { openSession, screenshot, waitConnected, waitFor, waitForQuietHost } = require("./support/session");

let session;
let page;
let child;
let childPort;
const servers = [];
// A program whose name is a spreadsheet formula and markup (no dot: the engine takes
// what follows one for the file's extension).
const HOSTILE = "=SUM(1)<img src=x onerror=pwned=1>";

function listen(host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, host, () => resolve(server));
  });
}

const text = (selector) => page.locator(selector).textContent();
const rows = () => page.locator("#endpoint-rows tr[data-fingerprint]");
const shownBindings = async () => (await page.locator("#endpoint-rows tr[data-fingerprint] td:nth-child(2)").allTextContents()).sort();
// The search is debounced: the frame says which search its rows are drawn for.
async function search(query) {
  await page.fill("#query", query);
  await page.waitForFunction((q) => document.querySelector(".table-frame[data-table=endpoints]").dataset.query === q, query);
}

before(async () => {
  await waitForQuietHost();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-hostile-"));
  const program = path.join(dir, HOSTILE);
  fs.copyFileSync("/usr/bin/python3", program);
  fs.chmodSync(program, 0o755);
  child = spawn(program, ["-c", "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\nprint(s.getsockname()[1],flush=True)\ntime.sleep(600)"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  childPort = await new Promise((resolve) => child.stdout.once("data", (d) => resolve(Number(String(d).trim()))));
  servers.push(await listen("0.0.0.0"), await listen("127.0.0.1"));
  session = await openSession();
  page = session.page;
  await waitConnected(page);
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#clear-filters");
  await waitFor(async () => (await page.locator("#endpoint-rows tr", { hasText: `127.0.0.1:${childPort}` }).count()) === 1, 15000, "the child's listener");
});

after(async () => {
  child?.kill();
  for (const server of servers) server.close();
  await session?.close();
});

test("every column sorts both ways, and grouping heads each process", async () => {
  await page.click("#clear-filters");
  const columnTexts = (n) => page.locator(`#endpoint-rows tr[data-fingerprint] td:nth-child(${n})`).allTextContents();
  const numeric = (values) => values.map((v) => (v === "-" ? -1 : Number(v)));
  for (const [key, n, read] of [
    ["pid", 5, numeric],
    ["process", 6, (values) => values.map((v) => v.toLowerCase())],
    ["local", 2, (values) => values.map((v) => Number(v.split(":").pop()) + (v.startsWith("127.") ? 1e6 : 0))],
  ]) {
    const heading = page.locator(`th[data-sort="${key}"]`);
    await heading.locator("button").click();
    assert.equal(await heading.getAttribute("aria-sort"), "ascending", key);
    const up = read(await columnTexts(n));
    const ascending = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
    assert.deepEqual(up, [...up].sort(ascending), key + " ascending");
    await heading.locator("button").click();
    assert.equal(await heading.getAttribute("aria-sort"), "descending", key);
    const down = read(await columnTexts(n));
    assert.deepEqual(down, [...down].sort((a, b) => ascending(b, a)), key + " descending");
    assert.ok(up.length >= 3 && new Set(up).size > 1, key + ": rows to sort");
    assert.equal(await page.locator("th[aria-sort]").count(), 1, "one sorted heading");
  }
  await page.check("#group-by-process");
  const lines = await page.locator("#endpoint-rows tr:not(.spacer)").allTextContents();
  const heading = lines.findIndex((line) => line.startsWith(HOSTILE + " · 1 endpoint"));
  assert.ok(heading >= 0, lines.join(" | "));
  assert.match(lines[heading + 1], new RegExp(`127\\.0\\.0\\.1:${childPort}`));
  assert.ok(lines.some((line) => /^node · \d+ endpoints?$/.test(line)), lines.join(" | "));
  await screenshot(page, "endpoints-grouped");
  await page.uncheck("#group-by-process");
  // The name was text, never markup.
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test("the search matches bindings as shown and the field filters, and says why nothing matches", async () => {
  await page.click("#clear-filters");
  const [exposed, loopback] = servers.map((server) => server.address().port);
  const cases = [
    [`:${exposed}`, [`0.0.0.0:${exposed}`]],
    [`0.0.0.0:${exposed}`, [`0.0.0.0:${exposed}`]],
    [`port:${loopback}`, [`127.0.0.1:${loopback}`]],
    [`pid:${child.pid}`, [`127.0.0.1:${childPort}`]],
    ["proc:=sum", [`127.0.0.1:${childPort}`]],
    [`scope:all port:${exposed}`, [`0.0.0.0:${exposed}`]],
    [`scope:loopback port:${exposed}`, []],
  ];
  for (const [query, expected] of cases) {
    await search(query);
    assert.deepEqual(await shownBindings(), expected, query);
  }
  await search("no-such-endpoint");
  assert.match(await text("#endpoint-rows"), /^No endpoints match this view\. None of the [\d,]+ endpoints is listening and matching "no-such-endpoint"\.$/);
  await search("port:http");
  assert.match(await text("#endpoint-rows"), /./);
  assert.match(await text("#filter-count"), /shown$/);
  await search(`port:http :${exposed}`);
  assert.deepEqual(await shownBindings(), [`0.0.0.0:${exposed}`], "a bad field filters nothing");
});

test("the exports hold the rows of the view, and a formula-like name is neutralised", async () => {
  await page.click("#clear-filters");
  await search(`127.0.0.1:`);
  const shown = Number((await text("#filter-count")).replace(/\D/g, ""));
  const [csvDownload] = await Promise.all([page.waitForEvent("download"), page.click("#export-csv")]);
  assert.match(csvDownload.suggestedFilename(), /^ostrel-endpoints-[\d-]+\.csv$/);
  const csv = fs.readFileSync(await csvDownload.path(), "utf8").trim().split("\r\n");
  assert.equal(csv[0], "protocol,local_addr,local_port,remote_addr,remote_port,state,scope,pid,process_name,exe_path,fingerprint");
  assert.equal(csv.length - 1, shown);
  const hostile = csv.find((line) => line.includes(`,${childPort},`));
  assert.ok(hostile.includes(`,'${HOSTILE},`), hostile);
  const [jsonDownload] = await Promise.all([page.waitForEvent("download"), page.click("#export-json")]);
  const json = JSON.parse(fs.readFileSync(await jsonDownload.path(), "utf8"));
  assert.equal(json.length, shown);
  assert.ok(json.every((endpoint) => endpoint.local_addr === "127.0.0.1"));
  assert.ok(json.some((endpoint) => endpoint.process_name === HOSTILE));
});

test("the view, the search, the order and the grouping are kept in the address", async () => {
  await page.click("#clear-filters");
  await search("proc:node");
  await page.uncheck("#listeners-only");
  await page.check("#group-by-process");
  await page.locator('th[data-sort="pid"] button').click();
  const address = page.url();
  assert.match(address, /#view=endpoints&q=proc%3Anode&listeners=0&group=1&sort=pid&dir=asc$/);
  await page.reload();
  await waitConnected(page);
  assert.equal(await page.evaluate(() => document.body.dataset.view), "endpoints");
  assert.equal(await page.inputValue("#query"), "proc:node");
  assert.equal(await page.isChecked("#listeners-only"), false);
  assert.equal(await page.isChecked("#group-by-process"), true);
  assert.equal(await page.locator('th[data-sort="pid"]').getAttribute("aria-sort"), "ascending");
  // A link to the timeline, filtered to what is high.
  await page.goto(address.replace(/#.*$/, "#view=timeline&tsev=high"));
  await waitConnected(page);
  assert.equal(await page.evaluate(() => document.body.dataset.view), "timeline");
  assert.equal(await text("#view-caption"), "Ostrel / Timeline");
  assert.equal(await page.inputValue("#timeline-severity"), "high");
  for (const line of await page.locator("#timeline-content .timeline-event").all()) assert.match(await line.getAttribute("class"), /\bhigh\b/);
  await page.selectOption("#timeline-severity", "all");
  // Older records come from the engine's history.
  await page.click("#timeline-older");
  await page.waitForFunction(() => document.getElementById("timeline-status").textContent !== "Reading older records...", null, { timeout: 15000 });
  assert.match(await text("#timeline-status"), /^(\d+ older records added\.|These are the oldest records kept\.)$/);
  await page.click('.nav-link[data-view="endpoints"]');
  await page.click("#clear-filters");
});

test("at 1366 and 1024 wide every column shows and the table starts high on the page", async () => {
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 768 });
    await page.click('.nav-link[data-view="endpoints"]');
    const fit = await page.evaluate(() => {
      // A new listener on all interfaces in the test's network is announced above every
      // view until dismissed (with the kernel's events a short-lived one is seen too);
      // what is measured here is the page's own layout.
      const alert = document.querySelector("#listener-alert");
      const alerted = alert && !alert.hidden ? alert.textContent : "";
      if (alert) alert.hidden = true;
      const frame = document.querySelector(".table-frame[data-table=endpoints]").getBoundingClientRect();
      const headings = [...document.querySelectorAll(".endpoint-table th[data-sort]")].map((th) => th.getBoundingClientRect());
      return { inside: headings.every((box) => box.left >= frame.left - 1 && box.right <= frame.right + 1 && box.width >= 40), count: headings.length, top: frame.top, alerted };
    });
    assert.equal(fit.count, 7);
    assert.equal(fit.inside, true, `all columns inside the frame at ${width}`);
    assert.ok(fit.top < 768 / 2, `the table starts at ${fit.top}px at ${width} (alert hidden first: "${fit.alerted}")`);
    await screenshot(page, `endpoints-${width}`);
  }
  await page.setViewportSize({ width: 1440, height: 960 });
});

test("a closing connection shows the owner the kernel told, no remote placeholder and no block preview", async () => {
  // A connection the client closes first stays behind as TIME_WAIT, owned by nobody in
  // a capture. With the kernel's events the engine saw who closed it and keeps that
  // owner; polling has none to show.
  const health = await (await fetch(`http://127.0.0.1:${session.engine.port}/api/health`)).json();
  const owner = { events: String(process.pid), polling: "-" }[health.collector_mode];
  assert.ok(owner, "collector mode " + health.collector_mode);
  const server = servers[1];
  const client = await new Promise((resolve) => {
    const socket = net.connect(server.address().port, "127.0.0.1", () => resolve(socket));
  });
  const clientPort = client.localPort;
  client.end();
  await page.click("#clear-filters");
  await page.uncheck("#listeners-only");
  await search(`port:${clientPort} time_wait`);
  // Polling reports the row as it appears; with the kernel's events the close was the
  // news and the row is not told anew: a load after the next capture shows it.
  await waitFor(
    async () => {
      if ((await rows().count()) === 1) return true;
      await page.waitForTimeout(500);
      await page.click("#refresh");
      await waitConnected(page);
      return false;
    },
    30000,
    "the TIME_WAIT row",
  );
  const cells = await rows().first().locator("td").allTextContents();
  assert.equal(cells[2], "TIME_WAIT");
  assert.equal(cells[4], owner, `the PID in ${health.collector_mode} mode`);
  await rows().first().click();
  const actions = await page.locator("#inspector .inspector-actions button").allTextContents();
  assert.ok(!actions.includes("Preview block") && !actions.includes("Preview allow"), actions.join(", "));
  // No program holds it any more, whoever did: there is nothing to terminate.
  assert.equal(await page.locator("#inspector button", { hasText: "Preview terminate" }).isDisabled(), true);
  // A listener shows no remote end.
  await page.click("#clear-filters");
  await search(`port:${server.address().port}`);
  assert.equal((await rows().first().locator("td").allTextContents())[6], "-");
});

test("a card of the binding map shows its endpoints in the table", async () => {
  await page.click('.nav-link[data-view="exposure"]');
  await page.click('[data-scope-card="loopback"]');
  assert.equal(await page.evaluate(() => document.body.dataset.view), "endpoints");
  assert.equal(await page.inputValue("#scope-filter"), "loopback");
  assert.equal(await page.isChecked("#listeners-only"), false);
  const scopes = await page.locator("#endpoint-rows tr[data-fingerprint] .pill").allTextContents();
  assert.ok(scopes.length >= 2 && scopes.every((scope) => scope === "Loopback"), scopes.join(", "));
  // The exposed list names the test's listener with its owner and actions.
  await page.click('.nav-link[data-view="exposure"]');
  const exposed = page.locator("#exposed-list li", { hasText: `0.0.0.0:${servers[0].address().port}` });
  assert.match(await exposed.textContent(), new RegExp(`node \\(PID ${process.pid}\\)`));
  await exposed.locator("button", { hasText: "Inspect" }).click();
  assert.match(await page.locator("#endpoint-rows tr.selected").textContent(), new RegExp(`0\\.0\\.0\\.0:${servers[0].address().port}`));
  await page.click("#clear-filters");
});

test("Terminate without the confirmation ticked says what is missing and sends nothing", async () => {
  await page.click("#clear-filters");
  await search(`pid:${child.pid}`);
  await rows().first().click();
  await page.click("#inspector button:has-text('Preview terminate')");
  await page.waitForFunction(() => /^Preview (passed|blocked)/.test(document.getElementById("action-status").textContent), null, { timeout: 15000 });
  const posts = [];
  page.on("request", (request) => request.method() === "POST" && posts.push(request.url()));
  await page.click("#action-submit");
  assert.match(await text("#action-status"), /^Nothing was sent: tick "I understand this will terminate PID \d+\." first\.$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), "action-confirm");
  assert.deepEqual(posts, []);
  assert.equal(child.exitCode, null);
  await page.keyboard.press("Escape");
});
