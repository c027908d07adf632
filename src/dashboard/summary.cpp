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
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (ec != std::errc() || end != v.text.data() + v.text.size())
      return base::fail(base::jsonTypeError(v, typeName, key, "float64", true));
    *target = d;
    return {};
  };
}

base::Status decodeSocket(const JsonValue& v, desktopSocket& s) {
  JsonFields f;
  f.text("protocol", &s.Protocol)
      .text("local_addr", &s.LocalAddr)
      .integer("local_port", &s.LocalPort)
      .text("remote_addr", &s.RemoteAddr)
      .integer("remote_port", &s.RemotePort)
      .text("state", &s.State)
      .integer("pid", &s.PID)
      .text("process_name", &s.ProcessName)
      .text("exe_path", &s.ExePath)
      .text("scope", &s.Scope)
      .text("device", &s.Device)
      .text("fingerprint", &s.Fingerprint);
  return base::decodeJSONObject(v, f, {"desktopSocket", false});
}

base::Status decodeMetrics(const JsonValue& v, desktopMetrics& m) {
  JsonFields f;
  f.text("collector", &m.Collector)
      .integer("socket_count", &m.SocketCount)
      .integer("attributed_count", &m.AttributedCount)
      .integer("unattributed_count", &m.UnattributedCount)
      .raw("duration_ms", floatInto(&m.DurationMS, "desktopMetrics", "duration_ms"))
      .raw("stage_duration_ms", [&m](const JsonValue& stages) -> base::Status {
        if (stages.kind != JsonValue::Kind::object)
          return base::fail(base::jsonTypeError(stages, "desktopMetrics", "stage_duration_ms", "map[string]float64"));
        for (const auto& member : stages.members) {
          double d = 0;
          if (member.value.kind != JsonValue::Kind::null) {
            if (auto st = floatInto(&d, "desktopMetrics", "stage_duration_ms")(member.value); !st) return st;
          }
          m.StageDurationMS[member.key] = d;
        }
        return {};
      });
  return base::decodeJSONObject(v, f, {"desktopMetrics", false});
}

bool isListening(const desktopSocket& s) { return base::equalFoldASCII(s.State, "LISTENING"); }

}  // namespace

base::Result<desktopSnapshot> decodeDesktopSnapshot(std::string_view body) {
  auto value = base::parseJSON(body);
  if (!value) return base::fail(value.error());
  desktopSnapshot snap;
  JsonFields f;
  f.text("captured_at", &snap.CapturedAt)
      .text("platform", &snap.Platform)
      .text("hostname", &snap.Hostname)
      .raw("sockets",
           [&snap](const JsonValue& list) -> base::Status {
             if (list.kind != JsonValue::Kind::array)
               return base::fail(base::jsonTypeError(list, "desktopSnapshot", "sockets", "[]desktopSocket"));
             snap.Sockets.clear();
             for (const auto& item : list.items) {
               desktopSocket s;
               if (item.kind != JsonValue::Kind::null && item.kind != JsonValue::Kind::object)
                 return base::fail(base::jsonTypeError(item, "desktopSnapshot", "sockets", "desktopSocket"));
               if (auto st = decodeSocket(item, s); !st) return st;
               snap.Sockets.push_back(std::move(s));
             }
             return {};
           })
      .raw("metrics", [&snap](const JsonValue& m) -> base::Status {
        if (m.kind != JsonValue::Kind::object)
          return base::fail(base::jsonTypeError(m, "desktopSnapshot", "metrics", "desktopMetrics"));
        return decodeMetrics(m, snap.Metrics);
      });
  if (auto st = base::decodeJSONObject(*value, f, {"desktopSnapshot", false}); !st) return base::fail(st.error());
  return snap;
}

std::string desktopFingerprint(const desktopSocket& s) {
  std::string out = s.Protocol + "|" + s.LocalAddr + "|" + std::to_string(s.LocalPort) + "|" + s.RemoteAddr + "|" +
                    std::to_string(s.RemotePort) + "|" + std::to_string(s.PID);
  if (!s.Device.empty()) out += "|" + s.Device;  // as the engine tells device-bound sockets apart
  return out;
}

desktopSummary summarizeSnapshot(desktopSnapshot snapshot) {
  desktopSummary out;
  out.Hostname = snapshot.Hostname;
  out.Platform = snapshot.Platform;
  out.CapturedAt = snapshot.CapturedAt;
  out.AttributedCount = snapshot.Metrics.AttributedCount;
  out.UnattributedCount = snapshot.Metrics.UnattributedCount;
  out.Collector = snapshot.Metrics.Collector;
  out.DurationMS = snapshot.Metrics.DurationMS;

  std::vector<desktopSocket> listeners;
  for (desktopSocket& s : snapshot.Sockets) {
    s.Fingerprint = desktopFingerprint(s);
    if (s.Scope == "loopback")
      ++out.LoopbackCount;
    else if (s.Scope == "specific_interface")
      ++out.SpecificCount;
    if (isListening(s)) {
      ++out.ListenerCount;
      listeners.push_back(s);
      if (s.Scope == "all_interfaces") {
        ++out.ExposedCount;
        if (out.Findings.size() < 5) {
          std::string process = s.ProcessName.empty() ? "unknown process" : s.ProcessName;
          out.Findings.push_back({"Listener exposed on all interfaces",
                                  process + " is listening on " + s.LocalAddr + ":" + std::to_string(s.LocalPort) + ".",
                                  "watch", process, s.LocalPort});
        }
      }
    }
    out.Endpoints.push_back(s);
  }
  out.EndpointCount = static_cast<int64_t>(out.Endpoints.size());
  if (snapshot.Metrics.UnattributedCount > 0) {
    out.Findings.push_back({"Some endpoints need stronger attribution",
                            std::to_string(snapshot.Metrics.UnattributedCount) +
                                " endpoints did not expose process ownership. Elevated service permissions can "
                                "improve this.",
                            "info", "", 0});
  }
  if (out.Findings.empty()) {
    out.Findings.push_back({"No immediate exposure findings",
                            "Ostrel did not find all-interface listeners in this snapshot.", "stable", "", 0});
  }
  for (const auto& [stage, ms] : snapshot.Metrics.StageDurationMS) {
    if (ms > 0 && ms > out.SlowestStageMS) {
      out.SlowestStage = stage;
      out.SlowestStageMS = ms;
    }
  }
  out.Posture = out.ExposedCount == 0 ? "Stable" : "Watch exposed listeners";
  out.PostureTone = out.ExposedCount == 0 ? "stable" : "watch";

  std::stable_sort(out.Endpoints.begin(), out.Endpoints.end(), [](const desktopSocket& a, const desktopSocket& b) {
    bool la = isListening(a), lb = isListening(b);
    if (la != lb) return la;
    if (a.LocalPort != b.LocalPort) return a.LocalPort < b.LocalPort;
    if (a.Protocol != b.Protocol) return a.Protocol < b.Protocol;
    return a.ProcessName < b.ProcessName;
  });
  if (listeners.size() > 8) listeners.resize(8);
  out.SampleListeners = std::move(listeners);
  return out;
}

void writeDesktopSocket(base::JsonWriter& w, const desktopSocket& s) {
  w.beginObject();
  w.member("protocol", s.Protocol);
  w.member("local_addr", s.LocalAddr);
  w.member("local_port", s.LocalPort);
  w.member("remote_addr", s.RemoteAddr);
  w.member("remote_port", s.RemotePort);
  w.member("state", s.State);
  w.member("pid", s.PID);
  w.member("process_name", s.ProcessName);
  w.member("exe_path", s.ExePath);
  w.member("scope", s.Scope);
  if (!s.Device.empty()) w.member("device", s.Device);
  if (!s.Fingerprint.empty()) w.member("fingerprint", s.Fingerprint);
  w.endObject();
}

void writeDesktopSummary(base::JsonWriter& w, const desktopSummary& s) {
  w.beginObject();
  w.member("connected", s.Connected);
  w.member("hostname", s.Hostname);
  w.member("platform", s.Platform);
  w.member("capturedAt", s.CapturedAt);
  w.member("endpointCount", s.EndpointCount);
  w.member("listenerCount", s.ListenerCount);
  w.member("exposedCount", s.ExposedCount);
  w.member("attributedCount", s.AttributedCount);
  w.member("unattributedCount", s.UnattributedCount);
  w.member("loopbackCount", s.LoopbackCount);
  w.member("specificCount", s.SpecificCount);
  w.member("collector", s.Collector);
  w.member("durationMs", s.DurationMS);
  w.member("posture", s.Posture);
  w.member("postureTone", s.PostureTone);
  w.key("findings").beginArray();
  for (const auto& f : s.Findings) {
    w.beginObject();
    w.member("title", f.Title);
    w.member("detail", f.Detail);
    w.member("tone", f.Tone);
    if (!f.Process.empty()) w.member("process", f.Process);
    if (f.Port != 0) w.member("port", f.Port);
    w.endObject();
  }
  w.endArray();
  if (!s.SlowestStage.empty()) w.member("slowestStage", s.SlowestStage);
  if (s.SlowestStageMS != 0) w.member("slowestStageMs", s.SlowestStageMS);
  w.key("endpoints").beginArray();
  for (const auto& e : s.Endpoints) writeDesktopSocket(w, e);
  w.endArray();
  w.key("sampleListeners").beginArray();
  for (const auto& e : s.SampleListeners) writeDesktopSocket(w, e);
  w.endArray();
  w.endObject();
}

}  // namespace ostrel::dashboard
