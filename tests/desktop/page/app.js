// A page that exercises the window shell: it asks the test which scenario to play
// (GET /service/scenario), reports what it sees to /report/<what> and ends with
// POST /done. Every request here goes through the shell like the dashboard's would.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function report(what, data) {
  await fetch("/report/" + what, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) });
}

const scenarios = {
  // The embedded files come from memory with their content types.
  async files() {
    const out = {};
    for (const path of ["/", "/index.html", "/app.js", "/styles.css"]) {
      const r = await fetch(path, { cache: "no-store" });
      const text = await r.text();
      out[path] = { status: r.status, type: r.headers.get("content-type"), csp: r.headers.get("content-security-policy"), length: text.length };
    }
    await report("files", out);
  },

  // Method, path, query, headers and body reach the handler; its answer reaches us.
  async request() {
    const r = await fetch("/service/echo?x=1&y=two%20words", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Test": "yes" },
      body: '{"a":1}',
    });
    await report("echo", { status: r.status, type: r.headers.get("content-type"), answer: r.headers.get("x-answer"), body: await r.text() });
    const missing = await fetch("/nothing-here.txt");
    await report("missing", { status: missing.status, body: await missing.text() });
  },

  // Each flushed piece arrives before the next is written: the handler writes the
  // second piece only after we have reported the first.
  async stream() {
    const r = await fetch("/service/stream");
    const reader = r.body.getReader();
    const decoder = new TextDecoder();
    let all = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const piece = decoder.decode(value, { stream: true });
      all += piece;
      await report("piece", { piece });
    }
    await report("stream-end", { all, type: r.headers.get("content-type") });
  },

  async events() {
    const got = [];
    await new Promise((resolve, reject) => {
      const source = new EventSource("/service/events");
      source.addEventListener("tick", (e) => {
        got.push(e.data);
        report("event", { data: e.data });
        if (got.length === 2) {
          source.close();
          resolve();
        }
      });
      source.onerror = () => {
        source.close();
        reject(new Error("event stream failed"));
      };
    });
    await report("events-end", { got });
  },

  // The page walks away from a streamed answer; the handler's context must end.
  async abort() {
    const controller = new AbortController();
    const r = await fetch("/service/hold", { signal: controller.signal });
    const reader = r.body.getReader();
    await reader.read();
    controller.abort();
    await report("aborted", {});
    await fetch("/service/wait-for-cancel");
  },

  // A slow answer does not hold up a fast one, nor the page.
  async parallel() {
    const order = [];
    const slow = fetch("/service/slow").then((r) => r.text()).then(() => order.push("slow"));
    await sleep(100);
    const fast = fetch("/service/fast").then((r) => r.text()).then(() => order.push("fast"));
    await Promise.all([slow, fast]);
    await report("order", { order });
  },

  // Other origins get nowhere: frames, windows and navigations away are refused, and
  // a frame of an opaque origin cannot reach the handler.
  async foreign(port) {
    const base = "http://127.0.0.1:" + port;
    const frame = document.createElement("iframe");
    frame.src = base + "/frame";
    document.body.append(frame);
    const data = document.createElement("iframe");
    data.src = "data:text/html,<script>fetch('ostrel://app/service/from-data',{method:'POST',mode:'no-cors',body:'x'}).catch(()=>{})</script>";
    document.body.append(data);
    const popup = window.open(base + "/popup");
    let fetched = "refused";
    try {
      await fetch(base + "/fetch", { mode: "no-cors" });
      fetched = "sent";
    } catch (e) {
      fetched = "refused";
    }
    await sleep(1500);
    await report("foreign", { popup: popup === null ? "none" : "opened", fetched });
    location.href = base + "/top";
    await sleep(1500);
    await report("still-here", { href: location.href });
  },

  // An export as the dashboard makes one: a blob of the page's own, saved through a
  // link; the test chooses where (or cancels) and answers /service/saved once it
  // has seen the file or waited long enough.
  async save() {
    for (const name of ["endpoints.csv", "cancelled.json"]) {
      const blob = new Blob(["port,process\n8080,python3\n"], { type: "text/csv" });
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      const r = await fetch("/service/saved?name=" + encodeURIComponent(name));
      await report("saved", { name, answer: await r.text(), href: location.href });
    }
  },
};

(async () => {
  let scenario = { name: "none" };
  try {
    scenario = await (await fetch("/service/scenario")).json();
    await scenarios[scenario.name](scenario.port);
  } catch (e) {
    await report("error", { message: String(e) });
  }
  await fetch("/done", { method: "POST" });
})();
