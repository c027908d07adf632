// The chart of listeners by reach, drawn here as SVG from the engine's points: one
// line per reach over the range asked, the counts on the left, the times below. Every
// text goes in as text.
import { $, setText, showMark } from "./dom.js";
import { formatCount, formatDateTime, plural } from "./format.js";

const SVG_NS = "http://www.w3.org/2000/svg";
// Margins around the plot; the width is the chart box's own, so that a unit of the
// drawing is a pixel and its labels keep the page's type size.
const CHART = { height: 240, left: 46, right: 18, top: 16, bottom: 34, fallbackWidth: 960 };
const REACH = [
  ["all", "all interfaces", "reach-all"],
  ["specific", "one interface", "reach-specific"],
  ["loopback", "loopback", "reach-loopback"],
];

function svgEl(tag, attributes, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

// A step of 1, 2 or 5 times a power of ten that splits 0..top into at most four.
function countStep(top) {
  const rough = Math.max(top / 4, 1);
  const power = 10 ** Math.floor(Math.log10(rough));
  return [1, 2, 5, 10].map((m) => m * power).find((step) => step >= rough);
}

function chartTime(at, span) {
  const date = new Date(at);
  if (span <= 12 * 3600 * 1000) return date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  return date.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function renderListenerChart(answer) {
  const box = $("history-chart");
  if (!box) return;
  const points = answer.points;
  const first = points.length ? points[0].at : NaN;
  const last = points.length ? points[points.length - 1].at : NaN;
  const from = Math.min(...[answer.since, first].filter(Number.isFinite));
  const to = Math.max(...[answer.until, last].filter(Number.isFinite));
  const span = Number.isFinite(from) && Number.isFinite(to) ? Math.max(to - from, 1) : 1;
  setText("history-chart-range", Number.isFinite(from) && Number.isFinite(to) ? formatDateTime(from) + " – " + formatDateTime(to) : "-");
  if (points.length === 0) {
    showMark("history-chart", "—", "No captures were kept in this range.");
    return;
  }

  const { height, left, right, top, bottom } = CHART;
  const width = Math.round(box.clientWidth) || CHART.fallbackWidth;
  const plotWidth = width - left - right;
  const plotHeight = height - top - bottom;
  const most = Math.max(1, ...points.map((p) => Math.max(p.all, p.specific, p.loopback)));
  const step = countStep(most);
  const ceiling = Math.ceil(most / step) * step;
  const x = (at) => (left + ((at - from) / span) * plotWidth).toFixed(1);
  const y = (value) => (top + plotHeight - (value / ceiling) * plotHeight).toFixed(1);

  const newest = points[points.length - 1];
  const peak = (key) => Math.max(...points.map((p) => p[key]));
  const describe = (pick) => REACH.map(([key, label]) => formatCount(pick(key)) + " on " + label).join(", ");
  const chart = svgEl("svg", {
    class: "listener-chart",
    viewBox: `0 0 ${width} ${height}`,
    role: "img",
    "aria-labelledby": "history-chart-title history-chart-desc",
  });
  chart.append(
    svgEl("title", { id: "history-chart-title" }, "Listeners by reach over time"),
    svgEl(
      "desc",
      { id: "history-chart-desc" },
      `${plural(points.length, "capture")} from ${formatDateTime(from)} to ${formatDateTime(to)}. ` +
        `Latest: ${describe((key) => newest[key])}. Most at once: ${describe(peak)}.`,
    ),
  );

  const grid = svgEl("g", { class: "chart-grid", "aria-hidden": "true" });
  for (let value = 0; value <= ceiling; value += step) {
    grid.append(
      svgEl("line", { x1: left, x2: width - right, y1: y(value), y2: y(value) }),
      svgEl("text", { class: "chart-label", x: left - 8, y: y(value), "text-anchor": "end", "dominant-baseline": "middle" }, formatCount(value)),
    );
  }
  for (const [at, anchor] of [
    [from, "start"],
    [from + span / 2, "middle"],
    [from + span, "end"],
  ]) {
    grid.append(svgEl("text", { class: "chart-label", x: x(at), y: height - 10, "text-anchor": anchor }, chartTime(at, span)));
  }
  chart.append(grid);

  for (const [key, , className] of REACH) {
    const d = points.map((p, i) => (i === 0 ? "M" : "L") + x(p.at) + " " + y(p[key])).join(" ");
    chart.append(
      svgEl("path", { class: "chart-line " + className, "data-reach": key, "data-points": points.length, d }),
      svgEl("circle", { class: "chart-end " + className, cx: x(newest.at), cy: y(newest[key]), r: 3.5 }),
    );
  }
  box.replaceChildren(chart);
}
