// The overview's findings from the page's live endpoints, in words for people: the
// all-interface listeners first, then the endpoints without a known owner. Sockets the
// system holds after their program closed them (TIME_WAIT and the like) have no owner
// by nature, so they are named as such and draw no advice about permissions.
import { formatCount, isPassing, plural } from "./format.js";
import { MAX_FINDINGS } from "./limits.js";
import { exposedListeners } from "./model.js";
import { ownerText } from "./wording.js";

export function liveFindings(model, { privileged = false } = {}) {
  const findings = [];
  const exposed = exposedListeners(model);
  for (const endpoint of exposed.slice(0, MAX_FINDINGS)) {
    findings.push({
      tone: "watch",
      title: "Listener on all interfaces: port " + endpoint.local_port,
      detail: ownerText(endpoint) + " listens on " + endpoint.local_addr + ":" + endpoint.local_port + ", reachable from the network.",
      fingerprint: endpoint.fingerprint,
    });
  }
  let closing = 0;
  let unowned = 0;
  for (const endpoint of model.byFingerprint.values()) {
    if (Number(endpoint.pid) > 0) continue;
    if (isPassing(endpoint)) closing++;
    else unowned++;
  }
  if (unowned > 0 && findings.length < MAX_FINDINGS) {
    findings.push({
      tone: "info",
      title: plural(unowned, "endpoint") + " without a known owner",
      detail: privileged
        ? "No process could be found for them; they may belong to the system itself."
        : "No process could be found for them. An engine with more rights may see their owners.",
    });
  }
  if (closing > 0 && findings.length < MAX_FINDINGS) {
    findings.push({
      tone: "info",
      title: formatCount(closing) + " closing " + (closing === 1 ? "connection" : "connections") + " without an owner",
      detail: "The system keeps a closed connection for a while (TIME_WAIT); no process owns it any more.",
    });
  }
  if (findings.length === 0) {
    findings.push({ tone: "stable", title: "No immediate exposure findings", detail: "No listener on all interfaces right now." });
  }
  return findings;
}
