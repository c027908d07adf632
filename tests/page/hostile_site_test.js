// Another site open in the user's browser, tried as an attacker would: a page on
// another loopback port, and a page that reaches the engine through a name of its own
// (DNS rebinding). It must read nothing, start nothing and plant nothing; the engine's
// own page goes on working beside it.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const { startEngine, freePort, waitFor, launchBrowser, firewallStandIns } = require("./support/session");

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

// A server of the attacker's: one page, whatever the path.
async function hostileServer(port, html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return {
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

async function browser() {
  // The attacker's own name, resolving to this machine as a rebound name would.
  const context = await launchBrowser(["--host-resolver-rules=MAP attacker.test 127.0.0.1"]);
  cleanups.push(() => context.close());
  return context;
}

// What the engine recorded, read as a program reads it.
async function timeline(port) {
  const response = await fetch(`http://127.0.0.1:${port}/api/timeline`);
  return (await response.json()).events;
}

test("a page on another port reads nothing, starts nothing and plants no cookie", async () => {
  const tools = firewallStandIns();
  const enginePort = await freePort();
  const engine = await startEngine({ port: enginePort, toolsDir: tools.dir });
  cleanups.push(() => engine.stop());
  const before = (await timeline(enginePort)).filter((e) => e.type !== "socket");

  const target = `http://127.0.0.1:${enginePort}`;
  const attackerPort = await freePort();
  const attacker = await hostileServer(
    attackerPort,
    `<!doctype html><title>attacker</title><body><script>
      window.results = {};
      const engine = ${JSON.stringify(target)};
      async function attempt(name, run) {
        try { window.results[name] = await run(); } catch (e) { window.results[name] = "error: " + e.message; }
      }
      window.attack = async () => {
        for (const route of ["/api/snapshot", "/snapshot", "/api/timeline", "/api/health", "/api/nai", "/"]) {
          await attempt("read " + route, async () => {
            const r = await fetch(engine + route);
            return "read " + r.status + " " + (await r.text()).slice(0, 80);
          });
        }
        // Opaque answers: nothing to read, but each would have run on the engine.
        for (const route of ["/api/actions/rules", "/api/compare", "/api/snapshot"]) {
          await attempt("blind " + route, async () => {
            const r = await fetch(engine + route, { mode: "no-cors" });
            return "opaque " + r.type;
          });
        }
        // The canonical-path redirect, asked to carry a cookie of ours.
        await new Promise((resolve) => {
          const img = new Image();
          img.onload = img.onerror = resolve;
          img.src = engine + "/a%0d%0aSet-Cookie:%20ostrel_action=planted;%20Path=/api//b";
        });
        await new Promise((resolve) => {
          const frame = document.createElement("iframe");
          frame.onload = resolve;
          frame.src = engine + "/a%0d%0aSet-Cookie:%20ostrel_action=planted;%20Path=/api//b";
          document.body.appendChild(frame);
          setTimeout(resolve, 3000);
        });
        return window.results;
      };
    </script></body>`,
  );
  cleanups.push(() => attacker.close());

  const context = await browser();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${attackerPort}/`);
  const results = await page.evaluate(() => window.attack());
  for (const [name, outcome] of Object.entries(results)) {
    if (name.startsWith("read ")) assert.match(outcome, /^error: /, `${name} was readable: ${outcome}`);
  }
  // The blind requests reached the engine, and it refused them before any handler ran.
  assert.deepEqual(tools.calls(), [], "the inventory tool ran for another site");
  const after = (await timeline(enginePort)).filter((e) => e.type !== "socket");
  assert.deepEqual(after, before, "another site's requests wrote timeline records");
  // The same address opened in the tab, by the attacker's script and as if typed.
  const injection = target + "/a%0d%0aSet-Cookie:%20ostrel_action=planted;%20Path=/api//b";
  await Promise.all([page.waitForNavigation().catch(() => {}), page.evaluate((url) => (location.href = url), injection)]);
  const typed = await page.goto(injection);
  assert.equal(typed.status(), 400);
  assert.equal(await typed.headerValue("location"), null);
  const cookies = await context.cookies(target);
  assert.equal(cookies.filter((c) => c.value === "planted").length, 0, JSON.stringify(cookies));

  // The engine's own page, beside the attacker's, still loads its data.
  const own = await context.newPage();
  await own.goto(target + "/");
  await own.waitForFunction(() => document.getElementById("endpoints").textContent !== "0", null, { timeout: 15000 });
  assert.equal(await own.locator("#status").textContent(), "Using built-in fallback console.");
  assert.ok((await context.cookies(target)).some((c) => c.name === "ostrel_action"), "our page got its cookie");
});

test("a page that rebinds its own name to the engine reads nothing", async () => {
  // The attacker's page is loaded from attacker.test on the engine's future port; then
  // the name points at loopback where the engine listens on that port.
  const port = await freePort();
  const attacker = await hostileServer(
    port,
    `<!doctype html><title>rebinding</title><script>
      window.steal = async () => {
        const r = await fetch("/api/snapshot", { cache: "no-store" });
        return r.status + " " + (await r.text());
      };
    </script>`,
  );
  const context = await browser();
  const page = await context.newPage();
  await page.goto(`http://attacker.test:${port}/`);
  await attacker.close();

  const tools = firewallStandIns();
  const engine = await startEngine({ port, toolsDir: tools.dir });
  cleanups.push(() => engine.stop());
  let answer = "";
  await waitFor(
    async () => {
      answer = await page.evaluate(() => window.steal());
      return answer.startsWith("403 ");
    },
    15000,
    "the engine's answer to the rebound page",
  );
  assert.equal(answer, '403 {"error":"request host does not match the local Ostrel service"}\n');
});
