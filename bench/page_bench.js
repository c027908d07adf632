// page_bench.js: the dashboard page in Chromium against a real engine, at thousands of
// sockets, next to a named peer page served by the same engine build in the same run
// (by default the page as git revision "main" has it, written by page_peer.sh).
//
//   node bench/page_bench.js [--sizes=5000,20000] [--burst=10000] [--rounds=3]
//                            [--peer-rev=main | --peer=FILE.html]
//
// For each size it holds that many loopback sockets (benchkit's holders), then for
// each page in turn (alternating which goes first) starts `ostrel-service serve` with
// that page and measures in a fresh browser at 1366x768:
//   - navigation to rows: from the start of navigation to the first endpoint row painted,
//     timed in the page;
//   - show all: unticking "Listeners only" until the table shows the change;
//   - keystroke: one character typed into the search until the table shows it;
//   - scroll to the end: the frame scrolled to its bottom until its last row is drawn;
//   - row click: a click on a row until it is drawn selected;
//   - memory: the JS heap and the document's element count with every endpoint shown;
//   - the longest main-thread task while `--burst` sockets open and then close with
//     the page open (Long Tasks API), and the renders of the table meanwhile.
// Each interaction is timed inside the page, from the event to the second animation
// frame after the change (the change painted). Medians of the rounds; ratios are
// ours / peer. It asserts nothing.
"use strict";
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const session = require("../tests/page/support/session");

const repo = path.resolve(__dirname, "..");
const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, "").split("=")));
const sizes = (args.sizes || "5000,20000").split(",").map(Number);
const burst = Number(args.burst || 10000);
const rounds = Number(args.rounds || 3);
const ours = path.join(session.binDir, "ostrel-app.html");

function peerPage() {
  if (args.peer) return { file: args.peer, name: path.basename(args.peer) };
  const rev = args["peer-rev"] || "main";
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-peer-")), "peer.html");
  execFileSync(path.join(__dirname, "page_peer.sh"), [rev, file], { stdio: "inherit" });
  const commit = execFileSync("git", ["-C", repo, "rev-parse", "--short", rev]).toString().trim();
  return { file, name: `${rev} (${commit})` };
}

// `pairs` loopback connections, both ends held by python holders (benchkit.Holders).
function hold(pairs) {
  const child = spawn("python3", ["-c", "import sys; sys.path.insert(0, sys.argv[1]); import benchkit; h = benchkit.Holders(int(sys.argv[2])); print('ready', flush=True); sys.stdin.read(); h.close()", __dirname, String(pairs)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    child.stdout.once("data", (d) => (String(d).includes("ready") ? resolve(child) : reject(new Error("holder: " + d))));
    child.once("exit", (code) => reject(new Error("holder exited " + code)));
  }).then(() => ({
    close: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      }),
  }));
}

async function engineWith(page) {
  const port = await session.freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-bench-engine-"));
  const child = spawn(session.serviceBin, ["serve", "-addr", `127.0.0.1:${port}`, "-interval", "500ms", "-history", "off", "-ui", page], {
    cwd: dir,
    stdio: ["ignore", "ignore", "inherit"],
  });
  // Waits for a capture through the raw snapshot, not the summary, so that no summary
  // is made before the page asks for one.
  await session.waitFor(async () => (await fetch(`http://127.0.0.1:${port}/snapshot`)).ok, 60000, "the engine");
  return { port, stop: () => session.stopChild(child) };
}

// Notes in the page when its first endpoint row is painted, counted from the start of
// the navigation (performance.now()'s origin), so the figure holds no round trips of
// the harness.
const FIRST_ROW = `new MutationObserver((_, observer) => {
  if (!document.querySelector("#endpoint-rows tr[data-fingerprint]")) return;
  observer.disconnect();
  requestAnimationFrame(() => requestAnimationFrame(() => (window.__firstRowAt = performance.now())));
}).observe(document, { childList: true, subtree: true });`;

// Runs `act` in the page and resolves with the time until `done` holds and the change
// is painted (two animation frames later).
const TIMED = `window.__timed = (act, done) => new Promise((resolve) => {
  const t0 = performance.now();
  act();
  const check = () => {
    if (!done()) return requestAnimationFrame(check);
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
  };
  check();
});`;

async function measure(pageFile) {
  const engine = await engineWith(pageFile);
  const context = await session.launchBrowser(["--enable-precise-memory-info"]);
  const page = context.pages()[0] || (await context.newPage());
  await page.setViewportSize({ width: 1366, height: 768 });
  try {
    await page.addInitScript(FIRST_ROW);
    // Straight to the Endpoints view by the address; a page that does not read the
    // view from its address gets there by a click.
    await page.goto(`http://127.0.0.1:${engine.port}/#view=endpoints`);
    if (!(await page.locator('.nav-link[data-view="endpoints"].active').count())) await page.click('.nav-link[data-view="endpoints"]');
    await page.waitForFunction(() => window.__firstRowAt !== undefined, null, { timeout: 60000 });
    const navigation = await page.evaluate(() => window.__firstRowAt);
    // Where the navigation's time went: when the page asked for the summary, how long
    // the answer took, and when its last byte was in.
    const summary = await page.evaluate(() => {
      const entry = performance.getEntriesByType("resource").find((e) => e.name.includes("/api/snapshot-summary"));
      return entry ? { askedAt: entry.startTime, fetch: entry.responseEnd - entry.startTime, inAt: entry.responseEnd } : { askedAt: 0, fetch: 0, inAt: 0 };
    });
    await page.evaluate(TIMED);
    const rowsNow = () => document.querySelectorAll("#endpoint-rows tr[data-fingerprint]").length;
    const showAll = await page.evaluate(() => {
      const box = document.getElementById("listeners-only");
      const before = document.getElementById("filter-count").textContent;
      return window.__timed(
        () => box.click(),
        () => document.getElementById("filter-count").textContent !== before,
      );
    });
    await page.waitForTimeout(500);
    const keystroke = await page.evaluate(() => {
      const input = document.getElementById("query");
      const before = document.getElementById("filter-count").textContent;
      return window.__timed(
        () => {
          input.value = "python3";
          input.dispatchEvent(new Event("input", { bubbles: true }));
        },
        () => document.getElementById("filter-count").textContent !== before || document.querySelector(".table-frame")?.dataset.query === "python3",
      );
    });
    await page.waitForTimeout(500);
    const scroll = await page.evaluate(() => {
      const frame = document.querySelector(".table-frame");
      return window.__timed(
        () => (frame.scrollTop = frame.scrollHeight),
        () => {
          const rows = [...document.querySelectorAll("#endpoint-rows tr:not(.spacer)")];
          const last = rows[rows.length - 1];
          const box = frame.getBoundingClientRect();
          const at = last?.getBoundingClientRect();
          return at && at.bottom <= box.bottom + 1 && at.top >= box.top;
        },
      );
    });
    await page.waitForTimeout(300);
    const click = await page.evaluate(() => {
      const frame = document.querySelector(".table-frame").getBoundingClientRect();
      const rows = [...document.querySelectorAll("#endpoint-rows tr[data-fingerprint]")].filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.top >= frame.top + 40 && r.bottom <= frame.bottom;
      });
      const target = rows[Math.floor(rows.length / 2)];
      const fingerprint = target.dataset.fingerprint;
      return window.__timed(
        () => target.querySelector("td").click(),
        () => document.querySelector("#endpoint-rows tr.selected")?.dataset.fingerprint === fingerprint,
      );
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    const metrics = Object.fromEntries((await cdp.send("Performance.enable").then(() => cdp.send("Performance.getMetrics"))).metrics.map((m) => [m.name, m.value]));
    const memory = { heapMB: metrics.JSHeapUsedSize / 1048576, elements: await page.evaluate(() => document.getElementsByTagName("*").length), rows: await page.evaluate(rowsNow) };

    // The burst, with every endpoint shown and the search cleared.
    await page.evaluate(() => {
      const input = document.getElementById("query");
      input.value = "";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      window.__longest = 0;
      window.__renders = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
      }).observe({ type: "longtask", buffered: false });
      new MutationObserver(() => window.__renders++).observe(document.getElementById("endpoint-rows"), { childList: true });
    });
    await page.waitForTimeout(1000);
    await page.evaluate(() => {
      window.__longest = 0;
      window.__renders = 0;
    });
    const started = Date.now();
    const extra = await hold(burst / 2);
    await page.waitForTimeout(3000);
    await extra.close();
    await page.waitForTimeout(4000);
    const stall = await page.evaluate(() => ({ longest: window.__longest, renders: window.__renders }));
    stall.seconds = (Date.now() - started) / 1000;
    return { navigation, summary, showAll, keystroke, scroll, click, memory, stall };
  } finally {
    await context.close().catch(() => {});
    await engine.stop();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function main() {
  const peer = peerPage();
  const pages = [
    { name: "this page", file: ours },
    { name: "peer " + peer.name, file: peer.file },
  ];
  console.log(`page_bench: ${rounds} rounds, burst ${burst} sockets, load ${fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  for (const size of sizes) {
    const holders = await hold(Math.ceil(size / 2));
    const results = pages.map(() => []);
    // One unmeasured run first, so that neither page pays for a cold browser.
    await measure(pages[0].file);
    for (let round = 0; round < rounds; round++) {
      const order = round % 2 === 0 ? [0, 1] : [1, 0];
      for (const i of order) results[i].push(await measure(pages[i].file));
    }
    await holders.close();
    const keys = [
      ["navigation to rows (ms)", (r) => r.navigation],
      ["  summary asked at (ms)", (r) => r.summary.askedAt],
      ["  summary answer took (ms)", (r) => r.summary.fetch],
      ["  summary in to rows painted (ms)", (r) => r.navigation - r.summary.inAt],
      ["show all endpoints (ms)", (r) => r.showAll],
      ["keystroke in the search (ms)", (r) => r.keystroke],
      ["scroll to the last row (ms)", (r) => r.scroll],
      ["row click (ms)", (r) => r.click],
      ["longest task in the burst (ms)", (r) => r.stall.longest],
      ["table renders in the burst", (r) => r.stall.renders],
      ["JS heap (MB)", (r) => r.memory.heapMB],
      ["elements in the document", (r) => r.memory.elements],
      ["endpoint rows in the document", (r) => r.memory.rows],
    ];
    console.log(`\n${size} sockets held (plus the machine's own)`);
    console.log(["measure", ...pages.map((p) => p.name), "ratio"].join(" | "));
    for (const [label, pick] of keys) {
      const [a, b] = results.map((list) => median(list.map(pick)));
      console.log([label, a.toFixed(1), b.toFixed(1), b > 0 ? (a / b).toFixed(2) : "-"].join(" | "));
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
