// axe-core, the accessibility engine, run inside the page against WCAG 2.1 A and AA.
"use strict";
const axePath = require.resolve("axe-core/axe.min.js");

const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The violations of impact "serious" or "critical" on the page as it stands, each as
// "rule: target (summary)" lines, so a failure says what to mend.
async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ path: axePath });
  const results = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags } }), TAGS);
  const lines = [];
  for (const violation of results.violations) {
    if (violation.impact !== "serious" && violation.impact !== "critical") continue;
    for (const node of violation.nodes) {
      lines.push(`${violation.id}: ${node.target.join(" ")} (${node.failureSummary.replace(/\s+/g, " ").trim()})`);
    }
  }
  return lines;
}

module.exports = { seriousViolations };
