// Export of the table's current view (its filters and order) as CSV or JSON, saved as
// a download of a blob of the page's own: the browser saves it as it saves downloads,
// the desktop window asks where with its save dialog. Process names and paths are
// whatever programs chose, so a CSV cell that a spreadsheet would read as a formula is
// neutralised with a leading apostrophe.
import { setText } from "./dom.js";
import { plural } from "./format.js";

const FIELDS = ["protocol", "local_addr", "local_port", "remote_addr", "remote_port", "state", "scope", "pid", "process_name", "exe_path", "fingerprint"];

export function csvCell(value) {
  if (value === undefined || value === null) return "";
  let text = String(value);
  if (typeof value === "string" && /^[=+\-@\t\r]/.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

export function endpointsCsv(endpoints) {
  const lines = [FIELDS.join(",")];
  for (const endpoint of endpoints) lines.push(FIELDS.map((field) => csvCell(endpoint[field])).join(","));
  return lines.join("\r\n") + "\r\n";
}

export function endpointsJson(endpoints) {
  const rows = endpoints.map((endpoint) => Object.fromEntries(FIELDS.map((field) => [field, endpoint[field] ?? null])));
  return JSON.stringify(rows, null, 2) + "\n";
}

function stamp(date) {
  return date.toISOString().replace(/\..*$/, "").replace(/[:T]/g, "-");
}

export function exportEndpoints(endpoints, format) {
  const csv = format === "csv";
  const content = csv ? endpointsCsv(endpoints) : endpointsJson(endpoints);
  const mime = csv ? "text/csv" : "application/json";
  const filename = "ostrel-endpoints-" + stamp(new Date()) + (csv ? ".csv" : ".json");
  const url = URL.createObjectURL(new Blob([content], { type: mime + ";charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  setText("live-announcer", "Exported " + plural(endpoints.length, "endpoint") + " as " + format.toUpperCase() + ".");
}
