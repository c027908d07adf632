/*
 * Holds a self-contained HTML console in one constant string, with inline style and script and no
 * other assets. On load, the script fetches /snapshot and fills four tiles (collector, endpoint
 * count, attributed count, duration), then shows the whole snapshot as JSON indented by two
 * spaces. A failed first load puts the error text in the status line. Failed refreshes from the
 * button are ignored, so the last values stay shown. Values are set through textContent, and
 * missing metrics show as "-" or 0.
 */
#include "server/fallback_page.h"

namespace ostrel::server {

namespace {

// Kept as one literal so the bytes served are exactly the bytes reviewed here; the
// script fills the tiles from /snapshot and inserts everything as text.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrel Console</title>
<style>
body{margin:0;background:#f1f3f5;color:#1d2430;font:14px system-ui,"Segoe UI",sans-serif}
main{max-width:980px;margin:0 auto;padding:24px;display:grid;gap:14px}
header,section{background:#fff;border:1px solid #dde1e6;border-radius:8px;padding:16px}
h1{margin:0 0 6px;font-size:24px}
p{margin:0;color:#4b5563}
.tiles{display:grid;grid-template-columns:repeat(auto-fit,minmax(140px,1fr));gap:10px}
.tile{background:#eef7f6;border:1px solid #d3e8e5;border-radius:8px;padding:12px}
.tile span{display:block;color:#6b7280;font-size:12px}
.tile b{display:block;margin-top:4px;font-size:24px;overflow-wrap:anywhere}
button{height:34px;padding:0 16px;border:0;border-radius:7px;background:#0f766e;color:#fff;font-weight:700;cursor:pointer}
pre{margin:14px 0 0;padding:12px;background:#f8f9fa;border-radius:6px;white-space:pre-wrap;word-break:break-all;overflow:auto;max-height:420px}
</style>
</head>
<body>
<main>
<header><h1>Ostrel</h1><p id="status">Using built-in fallback console.</p></header>
<div class="tiles">
<div class="tile"><span>Collector</span><b id="collector">-</b></div>
<div class="tile"><span>Endpoints</span><b id="endpoints">0</b></div>
<div class="tile"><span>Attributed</span><b id="attributed">0</b></div>
<div class="tile"><span>Duration</span><b id="duration">0 ms</b></div>
</div>
<section><button id="refresh" type="button">Refresh Snapshot</button><pre id="snapshot"></pre></section>
</main>
<script>
const $ = (id) => document.getElementById(id);

// Every value is computed before any is shown, so a failed refresh leaves the page
// as it was. What the engine sends goes in as text, never as HTML.

async function refresh() {
  const response = await fetch('/snapshot');
  if (!response.ok) throw new Error((await response.text()).trim() || 'HTTP ' + response.status);
  const snapshot = await response.json();
  const m = snapshot?.metrics || {};
  const shown = {
    collector: m.collector || '-',
    endpoints: String(m.socket_count || 0),
    attributed: String(m.attributed_count || 0),
    duration: Number(m.duration_ms || 0).toFixed(1) + ' ms',
    snapshot: JSON.stringify(snapshot, null, 2),
  };
  for (const id in shown) $(id).textContent = shown[id];
}

refresh().catch((err) => { $('status').textContent = err.message; });
$('refresh').addEventListener('click', () => refresh().catch(() => {}));
</script>
</body>
</html>
)html";

}  // namespace

// Returns a view of a constexpr literal with static storage, so the view stays valid for the
// program's whole life without copying.
std::string_view fallbackPage() { return kPage; }

}  // namespace ostrel::server
