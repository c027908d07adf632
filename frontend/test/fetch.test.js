// The common reader against a real HTTP server on loopback: what each kind of answer
// becomes, and how a caller tells a refusal from an unreadable answer and from an
// engine that cannot be reached.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { UNEXPECTED_ANSWER, failureOf, getAnswer, nullWhenRefused, optionalAnswer, postAnswer } from "../src/fetch.js";

// path -> [status, content type, body]
const ANSWERS = {
  "/json": [200, "application/json", '{"name":"Ostrel","status":"ok"}'],
  "/empty": [200, "application/json", ""],
  "/garbage": [200, "application/json", "<html>not json</html>"],
  "/refused-json": [403, "application/json", '{"error":"caller is not allowed to change this machine"}'],
  "/refused-json-without-text": [500, "application/json", '{"status":"failed"}'],
  "/refused-plain": [502, "application/json", "engine is not running\n"],
  "/refused-empty": [503, "application/json", ""],
};

let server;
let base;
const posted = [];

before(async () => {
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      if (req.method === "POST") {
        posted.push({ path: req.url, type: req.headers["content-type"], body });
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end('{"status":"ready"}');
        return;
      }
      const [status, type, text] = ANSWERS[req.url] || [404, "text/plain", ""];
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => server.close());

// A loopback port that nothing listens on.
async function closedPort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function failure(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the request did not fail");
}

test("2xx answers: their JSON, or null for an empty body", async () => {
  assert.deepEqual(await getAnswer(base + "/json", "x"), { name: "Ostrel", status: "ok" });
  assert.equal(await getAnswer(base + "/empty", "x"), null);
});

test("a refusal carries the engine's own text, else its plain text, else the fallback", async () => {
  const cases = [
    ["/refused-json", 403, "caller is not allowed to change this machine", { error: "caller is not allowed to change this machine" }],
    ["/refused-json-without-text", 500, "Preview failed.", { status: "failed" }],
    ["/refused-plain", 502, "engine is not running", null],
    ["/refused-empty", 503, "Preview failed.", null],
  ];
  for (const [path, status, message, data] of cases) {
    const error = await failure(getAnswer(base + path, "Preview failed."));
    assert.equal(error.message, message, path);
    assert.equal(error.status, status, path);
    assert.deepEqual(error.data, data, path);
    assert.equal(failureOf(error), "refused", path);
    assert.equal(await getAnswer(base + path, "").catch(nullWhenRefused), null, path);
    assert.equal(await optionalAnswer(base + path), null, path);
  }
});

test("a 2xx that is not JSON is unreadable, a closed port unreachable", async () => {
  const unreadable = await failure(getAnswer(base + "/garbage", "x"));
  assert.equal(unreadable.message, UNEXPECTED_ANSWER);
  assert.equal(failureOf(unreadable), "unreadable");
  await assert.rejects(getAnswer(base + "/garbage", "").catch(nullWhenRefused), { message: UNEXPECTED_ANSWER });

  const closed = `http://127.0.0.1:${await closedPort()}/api/health`;
  const unreachable = await failure(getAnswer(closed, "x"));
  assert.equal(failureOf(unreachable), "unreachable");
  await assert.rejects(getAnswer(closed, "").catch(nullWhenRefused), (error) => failureOf(error) === "unreachable");

  assert.equal(await optionalAnswer(base + "/garbage"), null);
  assert.equal(await optionalAnswer(closed), null);
  assert.deepEqual(await optionalAnswer(base + "/json"), { name: "Ostrel", status: "ok" });
});

test("a POST sends its body as JSON, a string as it is", async () => {
  posted.length = 0;
  assert.deepEqual(await postAnswer(base + "/api/actions/block-port", { port: 22, dryRun: true }, "x"), { status: "ready" });
  await postAnswer(base + "/api/baseline", "{}", "x");
  assert.deepEqual(posted, [
    { path: "/api/actions/block-port", type: "application/json", body: '{"port":22,"dryRun":true}' },
    { path: "/api/baseline", type: "application/json", body: "{}" },
  ]);
});
