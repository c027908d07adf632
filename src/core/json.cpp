#include "core/json.h"

namespace ostrel::core {

using base::JsonWriter;

namespace {

void writeFloatMap(JsonWriter& w, const std::map<std::string, double>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.member(k, v);
  w.endObject();
}

template <class T>
base::Result<std::string> encode(const T& record, bool pretty, void (*write)(JsonWriter&, const T&)) {
  JsonWriter w(pretty);
  write(w, record);
  if (w.error()) return base::fail(*w.error());
  return w.take();
}

}  // namespace

void writeSocket(JsonWriter& w, const Socket& s) {
  w.beginObject();
  w.member("protocol", s.Protocol);
  w.member("local_addr", s.LocalAddr);
  w.member("local_port", s.LocalPort);
  if (!s.RemoteAddr.empty()) w.member("remote_addr", s.RemoteAddr);
  if (s.RemotePort != 0) w.member("remote_port", s.RemotePort);
  w.member("state", s.State);
  w.member("pid", s.PID);
  if (!s.ProcessName.empty()) w.member("process_name", s.ProcessName);
  if (!s.ExePath.empty()) w.member("exe_path", s.ExePath);
  w.member("scope", s.Scope);
  if (!s.Device.empty()) w.member("device", s.Device);
  if (s.ExeDeleted) w.member("exe_deleted", true);
  w.endObject();
}

void writeMetrics(JsonWriter& w, const SnapshotMetrics& m) {
  w.beginObject();
  w.member("started_at", m.StartedAt);
  w.member("finished_at", m.FinishedAt);
  w.member("duration_ms", m.DurationMS);
  w.key("stage_duration_ms");
  writeFloatMap(w, m.StageDurationMS);
  if (!m.Gauges.empty()) {
    w.key("gauges");
    writeFloatMap(w, m.Gauges);
  }
  if (!m.Collector.empty()) w.member("collector", m.Collector);
  w.member("socket_count", m.SocketCount);
  w.member("attributed_count", m.AttributedCount);
  w.member("unattributed_count", m.UnattributedCount);
  w.endObject();
}

namespace {

// afterSocket, when given, runs after each socket is written.
void writeSnapshotParts(JsonWriter& w, const Snapshot& s, const std::function<void()>& afterSocket) {
  w.beginObject();
  w.member("captured_at", s.CapturedAt);
  w.member("platform", s.Platform);
  w.member("hostname", s.Hostname);
  w.key("sockets").beginArray();
  for (const auto& sock : s.Sockets) {
    writeSocket(w, sock);
    if (afterSocket) afterSocket();
  }
  w.endArray();
  w.key("metrics");
  writeMetrics(w, s.Metrics);
  w.endObject();
}

}  // namespace

void writeSnapshot(JsonWriter& w, const Snapshot& s) { writeSnapshotParts(w, s, {}); }

void writeEvent(JsonWriter& w, const Event& e) {
  w.beginObject();
  w.member("type", e.Type);
  w.member("at", e.At);
  w.key("socket");
  writeSocket(w, e.Socket);
  if (!e.OldState.empty()) w.member("old_state", e.OldState);
  if (!e.NewState.empty()) w.member("new_state", e.NewState);
  w.member("fingerprint", e.Fingerprint);
  w.endObject();
}

base::Result<std::string> toJSON(const Snapshot& s, bool pretty) {
  JsonWriter w(pretty);
  // A socket takes about 250 bytes, more when indented; room reserved and never written
  // costs nothing.
  w.reserve(4096 + 400 * s.Sockets.size());
  writeSnapshot(w, s);
  if (w.error()) return base::fail(*w.error());
  return w.take();
}

base::Status writeJSONInPieces(const Snapshot& s, bool pretty, const std::function<void(std::string_view)>& write) {
  JsonWriter metrics;
  writeMetrics(metrics, s.Metrics);
  if (metrics.error()) return base::fail(*metrics.error());
  constexpr size_t kPiece = 64 * 1024;
  JsonWriter w(pretty);
  w.reserve(kPiece + 4096);
  writeSnapshotParts(w, s, [&] {
    if (w.text().size() < kPiece) return;
    write(w.text());
    w.clearText();
  });
  if (w.error()) return base::fail(*w.error());
  write(w.text());
  return {};
}
base::Result<std::string> toJSON(const Event& e, bool pretty) { return encode(e, pretty, &writeEvent); }

}  // namespace ostrel::core
