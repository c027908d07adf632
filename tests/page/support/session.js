// What every page test stands on: a real engine, the page harness with the real
// proxy in front of it, and Debian's Chromium driven headless through playwright-core.
"use strict";
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const repo = path.resolve(__dirname, "..", "..", "..");
const binDir = process.env.OSTREL_BIN_DIR || path.join(repo, "build", "bin");
const serviceBin = process.env.OSTREL_SERVICE_BIN || path.join(binDir, "ostrel-service");
const harnessBin = process.env.OSTREL_PAGE_HARNESS_BIN || path.join(binDir, "ostrel-page-harness");
const screenshotDir = process.env.OSTREL_SCREENSHOT_DIR || path.join(repo, "build", "page-screenshots");
const chromiumPath = process.env.OSTREL_CHROMIUM || "/usr/bin/chromium";

const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

// A stand-in for the firewall tool of the engine on Linux, nft: it records its
// arguments, one call per line, and exits 0; asked for our table's listing it answers
// as nft does while the table does not exist yet, which is an empty inventory.
function firewallStandIns() {
  const dir = tempDir("ostrel-tools-");
  const log = path.join(dir, "calls.log");
  const nft = `#!/bin/sh
echo "nft $*" >> "${log}"
if [ "$*" = "-j list table inet ostrel" ]; then
  echo "Error: No such file or directory" >&2
  exit 1
fi
`;
  fs.writeFileSync(path.join(dir, "nft"), nft, { mode: 0o755 });
  return {
    dir,
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
}

async function waitFor(check, timeoutMs, what) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// TCP rows of the host on their way out or in (neither listening nor established):
// each will leave the tables, or change state, without anyone here acting.
function passingTcpRows() {
  let count = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    const rows = fs.readFileSync(table, "utf8").split("\n").slice(1).filter(Boolean);
    for (const row of rows) {
      const state = row.trim().split(/\s+/)[3];
      if (state !== "01" && state !== "0A") count++;
    }
  }
  return count;
}

// Every socket of the machine is an endpoint of the page, so the connections a test
// left in TIME_WAIT go on producing events for a minute. Tests that need the event
// stream to themselves wait until those have left. Each page test runs in a network
// namespace of its own (tests/tools/private_network.sh), so the machine is the test's
// own and only its own sockets count.
async function waitForQuietHost(timeoutMs = 90000) {
  const quiet = 32;
  await waitFor(() => passingTcpRows() <= quiet, timeoutMs, `at most ${quiet} TCP rows closing or opening on the host`);
}

async function healthy(port) {
  const response = await fetch(`http://127.0.0.1:${port}/api/health`, { signal: AbortSignal.timeout(1000) });
  return response.ok;
}

// `ostrel-service serve` in a folder of its own (for the baseline file), with the
// firewall stand-ins first on its search path; `args` go to serve after ours.
async function startEngine({ port, toolsDir, args = [] }) {
  const workDir = tempDir("ostrel-engine-");
  const child = track(
    // With the kernel's events the charts' figures come from the reconciling captures:
    // one a second keeps them as fresh as the tests read them.
    spawn(serviceBin, ["serve", "-addr", `127.0.0.1:${port}`, "-interval", "200ms", "-reconcile-interval", "1s", ...args], {
      cwd: workDir,
      env: { ...process.env, PATH: `${toolsDir}:${process.env.PATH}` },
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  await waitFor(() => healthy(port), 15000, "the engine on port " + port + ": " + stderr);
  return {
    child,
    port,
    workDir,
    stop: () => stopChild(child),
  };
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGINT");
  const timer = setTimeout(() => child.kill("SIGKILL"), 7000);
  await exited;
  clearTimeout(timer);
}

// The harness prints the page URL as its first line.
async function startHarness({ enginePort, toolsDir, program: harnessProgram = harnessBin }) {
  const program = harnessProgram;
  const args = ["-engine", `http://127.0.0.1:${enginePort}`];
  const child = track(
    spawn(program, args, {
      env: { ...process.env, PATH: `${toolsDir}:${process.env.PATH}` },
      stdio: ["ignore", "pipe", "pipe"],
    }),
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the harness printed no URL: " + stderr)), 15000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once("exit", (code) => reject(new Error(`the harness exited with ${code}: ${stderr}`)));
    child.once("error", (error) => reject(new Error(`the harness could not start: ${error.message}`)));
  });
  return { child, url, stop: () => stopChild(child) };
}

// `extraArgs` go to Chromium after ours.
async function launchBrowser(extraArgs = []) {
  const profile = tempDir("ostrel-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1440, height: 960 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
  return context;
}

// The proxy starts a sibling engine on the engine's port whenever it finds none (a test
// that stops the engine, one without an engine), and the sibling outlives the harness by
// design: whatever listens on that port in the test's network is ended with the session.
function stopSibling(port) {
  try {
    const out = execFileSync("ss", ["-ltnpH", `sport = :${port}`], { encoding: "utf8" });
    for (const match of out.matchAll(/pid=(\d+)/g)) process.kill(Number(match[1]), "SIGINT");
  } catch {
    // already gone
  }
}

// One engine, one harness and one browser page for a test file; `noEngine` leaves the
// engine to the proxy's supervision.
async function openSession(options = {}) {
  const tools = firewallStandIns();
  const enginePort = options.enginePort || (await freePort());
  const engine = options.noEngine ? { stop: async () => {} } : await startEngine({ port: enginePort, toolsDir: tools.dir });
  const harness = await startHarness({ enginePort, toolsDir: tools.dir, program: options.harnessBin });
  const context = await launchBrowser();
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  await page.goto(harness.url);
  return {
    tools,
    engine,
    harness,
    context,
    page,
    pageErrors,
    async close() {
      await context.close().catch(() => {});
      await harness.stop();
      await engine.stop();
      stopSibling(enginePort);
    },
  };
}

async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + ".png"), fullPage: true });
}

// The page has loaded from a live engine once the engine card says so.
async function waitConnected(page) {
  try {
    await page.waitForFunction(() => document.getElementById("service-status").textContent === "Connected", null, { timeout: 20000 });
  } catch (error) {
    const status = await page.evaluate(() => document.getElementById("service-status").textContent + ": " + document.getElementById("service-copy").textContent);
    throw new Error("the page did not connect (" + status + ")", { cause: error });
  }
}

module.exports = {
  openSession,
  screenshot,
  waitConnected,
  waitFor,
  waitForQuietHost,
  freePort,
  startEngine,
  stopChild,
  launchBrowser,
  firewallStandIns,
  serviceBin,
  binDir,
  repo,
};
