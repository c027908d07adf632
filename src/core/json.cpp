/*
 * Encodes the core records as JSON through base::JsonWriter. writeSocket and writeMetrics are
 * nested inside the objects that writeSnapshot and writeEvent build, and toJson wraps a writer,
 * checks its error state and takes its text. writeJsonInPieces walks the snapshot the same way,
 * with a hook after each socket that passes the writer's text on once it reaches 64 KiB, so the
 * caller gets the same bytes in slices.
 */
#include "core/json.h"

namespace ostrel::core {

using base::JsonWriter;

namespace {

void writeFloatMap(JsonWriter& w, const std::map<std::string, double>& m) {
  w.beginObject();
  // std::map iterates in key order, so the object's keys come out sorted whatever order the stages
  // were recorded in.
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
  w.member("protocol", s.protocol);
  w.member("local_addr", s.localAddr);
  w.member("local_port", s.localPort);
  // An empty remote address, a zero remote port and a false exe_deleted are left out rather than
  // written as empty values, so a UDP socket has neither remote key.
  if (!s.remoteAddr.empty()) w.member("remote_addr", s.remoteAddr);
  if (s.remotePort != 0) w.member("remote_port", s.remotePort);
  w.member("state", s.state);
  w.member("pid", s.pid);
  if (!s.processName.empty()) w.member("process_name", s.processName);
  if (!s.exePath.empty()) w.member("exe_path", s.exePath);
  w.member("scope", s.scope);
  if (!s.device.empty()) w.member("device", s.device);
  if (s.exeDeleted) w.member("exe_deleted", true);
  w.endObject();
}

void writeMetrics(JsonWriter& w, const SnapshotMetrics& m) {
  w.beginObject();
  w.member("started_at", m.startedAt);
  w.member("finished_at", m.finishedAt);
  w.member("duration_ms", m.durationMs);
  w.key("stage_duration_ms");
  writeFloatMap(w, m.stageDurationMs);
  if (!m.gauges.empty()) {
    w.key("gauges");
    writeFloatMap(w, m.gauges);
  }
  if (!m.collector.empty()) w.member("collector", m.collector);
  w.member("socket_count", m.socketCount);
  w.member("attributed_count", m.attributedCount);
  w.member("unattributed_count", m.unattributedCount);
  w.endObject();
}

namespace {

// afterSocket, when given, runs after each socket is written.
void writeSnapshotParts(JsonWriter& w, const Snapshot& s, const std::function<void()>& afterSocket) {
  w.beginObject();
  w.member("captured_at", s.capturedAt);
  w.member("platform", s.platform);
  w.member("hostname", s.hostname);
  w.key("sockets").beginArray();
  for (const auto& sock : s.sockets) {
    writeSocket(w, sock);
    if (afterSocket) afterSocket();
  }
  w.endArray();
  w.key("metrics");
  writeMetrics(w, s.metrics);
  w.endObject();
}

}  // namespace

void writeSnapshot(JsonWriter& w, const Snapshot& s) { writeSnapshotParts(w, s, {}); }

void writeEvent(JsonWriter& w, const Event& e) {
  w.beginObject();
  w.member("type", e.type);
  w.member("at", e.at);
  w.key("socket");
  writeSocket(w, e.socket);
  if (!e.oldState.empty()) w.member("old_state", e.oldState);
  if (!e.newState.empty()) w.member("new_state", e.newState);
  w.member("fingerprint", e.fingerprint);
  if (e.betweenCaptures) w.member("between_captures", true);
  w.endObject();
}

base::Result<std::string> toJson(const Snapshot& s, bool pretty) {
  JsonWriter w(pretty);
  // A socket takes about 250 bytes, more when indented; room reserved and never written
  // costs nothing.
  w.reserve(4096 + 400 * s.sockets.size());
  // With 1000 sockets the reservation above is 4096 + 400 × 1000 = 404096 bytes.
  writeSnapshot(w, s);
  if (w.error()) return base::fail(*w.error());
  return w.take();
}

base::Status writeJsonInPieces(const Snapshot& s, bool pretty, const std::function<void(std::string_view)>& write) {
  // The metrics go to a scratch writer whose text is thrown away; only its error state matters, so
  // a NaN duration fails the call before write sees a byte.
  JsonWriter metrics;
  writeMetrics(metrics, s.metrics);
  if (metrics.error()) return base::fail(*metrics.error());
  constexpr size_t kPiece = 64 * 1024;
  JsonWriter w(pretty);
  w.reserve(kPiece + 4096);
  writeSnapshotParts(w, s, [&] {
    // Checked only between sockets, so each piece but the last is at least 64 KiB and may run over
    // by one socket's text; clearText lets the reserved buffer be reused.
    if (w.text().size() < kPiece) return;
    write(w.text());
    w.clearText();
  });
  if (w.error()) return base::fail(*w.error());
  // Everything after the last flush, including the end of the sockets array and the metrics; with
  // few sockets this is the whole text in one call.
  write(w.text());
  return {};
}
base::Result<std::string> toJson(const Event& e, bool pretty) { return encode(e, pretty, &writeEvent); }

}  // namespace ostrel::core
