/*
 * Turns the engine's snapshot JSON into the dashboard's summary and writes that summary out as
 * JSON. decodeDesktopSnapshot parses the body and fills a DesktopSnapshot through field hooks,
 * with custom hooks for the socket list, the float metrics and the stage map. summarizeSnapshot
 * then consumes that snapshot: it stamps each socket with its fingerprint while counting scopes
 * and listeners, picks findings and the slowest stage, and sorts the endpoints for display.
 * writeDesktopSummary writes the result under camelCase keys, while each endpoint keeps the
 * engine's snake_case keys.
 */
#include "dashboard/summary.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/json_decode.h"
#include "base/strings.h"

namespace ostrel::dashboard {

namespace {

using base::JsonFields;
using base::JsonValue;

// A JSON number into a double; from_chars keeps the reading independent of the locale
// that the window toolkit sets.
JsonFields::Hook floatInto(double* target, std::string_view typeName, std::string key) {
  return [target, typeName, key = std::move(key)](const JsonValue& v) -> base::Status {
    if (v.kind != JsonValue::Kind::number) return base::fail(base::jsonTypeError(v, typeName, key, "float64"));
    double d = 0;
    // from_chars must consume the whole number text; an overflowing value such as 1e999 sets ec,
    // and either failure gives the second form of the type error.
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (ec != std::errc() || end != v.text.data() + v.text.size())
      return base::fail(base::jsonTypeError(v, typeName, key, "float64", true));
    *target = d;
    return {};
  };
}

base::Status decodeSocket(const JsonValue& v, DesktopSocket& s) {
  JsonFields f;
  f.text("protocol", &s.protocol)
      .text("local_addr", &s.localAddr)
      .integer("local_port", &s.localPort)
      .text("remote_addr", &s.remoteAddr)
      .integer("remote_port", &s.remotePort)
      .text("state", &s.state)
      .integer("pid", &s.pid)
      .text("process_name", &s.processName)
      .text("exe_path", &s.exePath)
      .text("scope", &s.scope)
      .text("device", &s.device)
      .text("fingerprint", &s.fingerprint);
  return base::decodeJsonObject(v, f, {"desktopSocket", false});
}

base::Status decodeMetrics(const JsonValue& v, DesktopMetrics& m) {
  JsonFields f;
  f.text("collector", &m.collector)
      .integer("socket_count", &m.socketCount)
      .integer("attributed_count", &m.attributedCount)
      .integer("unattributed_count", &m.unattributedCount)
      .raw("duration_ms", floatInto(&m.durationMs, "desktopMetrics", "duration_ms"))
      .raw("stage_duration_ms", [&m](const JsonValue& stages) -> base::Status {
        if (stages.kind != JsonValue::Kind::object)
          return base::fail(base::jsonTypeError(stages, "desktopMetrics", "stage_duration_ms", "map[string]float64"));
        for (const auto& member : stages.members) {
          double d = 0;
          // A null stage value is kept as 0 rather than skipped, so the stage still appears in the
          // map; any other non-number fails the decode.
          if (member.value.kind != JsonValue::Kind::null) {
            if (auto st = floatInto(&d, "desktopMetrics", "stage_duration_ms")(member.value); !st) return st;
          }
          m.stageDurationMs[member.key] = d;
        }
        return {};
      });
  return base::decodeJsonObject(v, f, {"desktopMetrics", false});
}

// ASCII case is ignored, so "listening" counts as well as "LISTENING"; every other state, such as
// ESTABLISHED, does not.
bool isListening(const DesktopSocket& s) { return base::equalFoldAscii(s.state, "LISTENING"); }

}  // namespace

base::Result<DesktopSnapshot> decodeDesktopSnapshot(std::string_view body) {
  auto value = base::parseJson(body);
  if (!value) return base::fail(value.error());
  DesktopSnapshot snap;
  JsonFields f;
  f.text("captured_at", &snap.capturedAt)
      .text("platform", &snap.platform)
      .text("hostname", &snap.hostname)
      .raw("sockets",
           [&snap](const JsonValue& list) -> base::Status {
             if (list.kind != JsonValue::Kind::array)
               return base::fail(base::jsonTypeError(list, "desktopSnapshot", "sockets", "[]desktopSocket"));
             // Cleared first, so the list holds only this value's items and never adds to sockets
             // already in snap.
             snap.sockets.clear();
             for (const auto& item : list.items) {
               DesktopSocket s;
               // A null item passes this check and is handed to decodeSocket like an object; any
               // other non-object fails with the item's own type error.
               if (item.kind != JsonValue::Kind::null && item.kind != JsonValue::Kind::object)
                 return base::fail(base::jsonTypeError(item, "desktopSnapshot", "sockets", "desktopSocket"));
               if (auto st = decodeSocket(item, s); !st) return st;
               snap.sockets.push_back(std::move(s));
             }
             return {};
           })
      .raw("metrics", [&snap](const JsonValue& m) -> base::Status {
        if (m.kind != JsonValue::Kind::object)
          return base::fail(base::jsonTypeError(m, "desktopSnapshot", "metrics", "desktopMetrics"));
        return decodeMetrics(m, snap.metrics);
      });
  // A failed status from decodeJsonObject becomes the result's error; snap is returned only when
  // it succeeds.
  if (auto st = base::decodeJsonObject(*value, f, {"desktopSnapshot", false}); !st) return base::fail(st.error());
  return snap;
}

std::string desktopFingerprint(const DesktopSocket& s) {
  std::string out = s.protocol + "|" + s.localAddr + "|" + std::to_string(s.localPort) + "|" + s.remoteAddr + "|" +
                    std::to_string(s.remotePort) + "|" + std::to_string(s.pid);
  if (!s.device.empty()) out += "|" + s.device;  // as the engine tells device-bound sockets apart
  return out;
}

DesktopSummary summarizeSnapshot(DesktopSnapshot snapshot) {
  DesktopSummary out;
  out.hostname = snapshot.hostname;
  out.platform = snapshot.platform;
  out.capturedAt = snapshot.capturedAt;
  out.attributedCount = snapshot.metrics.attributedCount;
  out.unattributedCount = snapshot.metrics.unattributedCount;
  out.collector = snapshot.metrics.collector;
  out.durationMs = snapshot.metrics.durationMs;

  // A capture may hold tens of thousands of sockets: each is moved, never copied, but
  // for the few sample listeners.
  constexpr size_t kSampleListeners = 8;
  out.endpoints.reserve(snapshot.sockets.size());
  for (DesktopSocket& s : snapshot.sockets) {
    // Recomputed from the fields, replacing any fingerprint the JSON carried.
    s.fingerprint = desktopFingerprint(s);
    // These two counts cover every socket, listening or not; all_interfaces and unknown scopes add
    // to neither.
    if (s.scope == "loopback")
      ++out.loopbackCount;
    else if (s.scope == "specific_interface")
      ++out.specificCount;
    if (isListening(s)) {
      ++out.listenerCount;
      // The first eight listeners in capture order, copied before the sort below, so they need not
      // lead the sorted table.
      if (out.sampleListeners.size() < kSampleListeners) out.sampleListeners.push_back(s);
      if (s.scope == "all_interfaces") {
        ++out.exposedCount;
        // At most five exposure findings, while exposedCount keeps counting: seven exposed
        // listeners give five findings and a count of 7.
        if (out.findings.size() < 5) {
          std::string process = s.processName.empty() ? "unknown process" : s.processName;
          out.findings.push_back({"Listener exposed on all interfaces",
                                  process + " is listening on " + s.localAddr + ":" + std::to_string(s.localPort) + ".",
                                  "watch", process, s.localPort});
        }
      }
    }
    out.endpoints.push_back(std::move(s));
  }
  out.endpointCount = static_cast<int64_t>(out.endpoints.size());
  if (snapshot.metrics.unattributedCount > 0) {
    out.findings.push_back({"Some endpoints need stronger attribution",
                            std::to_string(snapshot.metrics.unattributedCount) +
                                " endpoints did not expose process ownership. Elevated service permissions can "
                                "improve this.",
                            "info", "", 0});
  }
  // Added only when nothing came before, so a capture whose only finding is the unattributed one
  // shows that info finding alone.
  if (out.findings.empty()) {
    out.findings.push_back({"No immediate exposure findings",
                            "Ostrel did not find all-interface listeners in this snapshot.", "stable", "", 0});
  }
  for (const auto& [stage, ms] : snapshot.metrics.stageDurationMs) {
    // Only positive durations count, and the strict comparison keeps the first of equal maxima in
    // key order; with all stages at zero, slowestStage stays empty.
    if (ms > 0 && ms > out.slowestStageMs) {
      out.slowestStage = stage;
      out.slowestStageMs = ms;
    }
  }
  out.posture = out.exposedCount == 0 ? "Stable" : "Watch exposed listeners";
  out.postureTone = out.exposedCount == 0 ? "stable" : "watch";

  // Listeners first, then ascending local port, protocol and process name; stable_sort keeps
  // capture order for sockets equal on all four.
  std::stable_sort(out.endpoints.begin(), out.endpoints.end(), [](const DesktopSocket& a, const DesktopSocket& b) {
    bool la = isListening(a), lb = isListening(b);
    if (la != lb) return la;
    if (a.localPort != b.localPort) return a.localPort < b.localPort;
    if (a.protocol != b.protocol) return a.protocol < b.protocol;
    return a.processName < b.processName;
  });
  return out;
}

void writeDesktopSocket(base::JsonWriter& w, const DesktopSocket& s) {
  w.beginObject();
  w.member("protocol", s.protocol);
  w.member("local_addr", s.localAddr);
  w.member("local_port", s.localPort);
  // Unlike the engine's writeSocket, remote address and port, process name and exe path are
  // written even when empty or zero; only device and fingerprint are left out when empty.
  w.member("remote_addr", s.remoteAddr);
  w.member("remote_port", s.remotePort);
  w.member("state", s.state);
  w.member("pid", s.pid);
  w.member("process_name", s.processName);
  w.member("exe_path", s.exePath);
  w.member("scope", s.scope);
  if (!s.device.empty()) w.member("device", s.device);
  if (!s.fingerprint.empty()) w.member("fingerprint", s.fingerprint);
  w.endObject();
}

void writeDesktopSummary(base::JsonWriter& w, const DesktopSummary& s) {
  w.beginObject();
  w.member("connected", s.connected);
  w.member("hostname", s.hostname);
  w.member("platform", s.platform);
  w.member("capturedAt", s.capturedAt);
  w.member("endpointCount", s.endpointCount);
  w.member("listenerCount", s.listenerCount);
  w.member("exposedCount", s.exposedCount);
  w.member("attributedCount", s.attributedCount);
  w.member("unattributedCount", s.unattributedCount);
  w.member("loopbackCount", s.loopbackCount);
  w.member("specificCount", s.specificCount);
  w.member("collector", s.collector);
  w.member("durationMs", s.durationMs);
  w.member("posture", s.posture);
  w.member("postureTone", s.postureTone);
  w.key("findings").beginArray();
  for (const auto& f : s.findings) {
    w.beginObject();
    w.member("title", f.title);
    w.member("detail", f.detail);
    w.member("tone", f.tone);
    if (!f.process.empty()) w.member("process", f.process);
    if (f.port != 0) w.member("port", f.port);
    w.endObject();
  }
  w.endArray();
  // Both keys are left out when no stage had a positive duration, since summarizeSnapshot then
  // leaves them at their defaults.
  if (!s.slowestStage.empty()) w.member("slowestStage", s.slowestStage);
  if (s.slowestStageMs != 0) w.member("slowestStageMs", s.slowestStageMs);
  w.key("endpoints").beginArray();
  for (const auto& e : s.endpoints) writeDesktopSocket(w, e);
  w.endArray();
  w.key("sampleListeners").beginArray();
  for (const auto& e : s.sampleListeners) writeDesktopSocket(w, e);
  w.endArray();
  w.endObject();
}

}  // namespace ostrel::dashboard
