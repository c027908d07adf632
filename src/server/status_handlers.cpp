// Health, metrics history, timeline and the event stream.

#include "base/duration.h"
#include "base/prometheus_text.h"
#include "core/json.h"
#include "http/responses.h"
#include "server/handlers.h"
#include "server/prometheus_metrics.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

// Writes the metrics as an object, or JSON null when there are none.
void writeOptionalMetrics(base::JsonWriter& w, const std::optional<core::SnapshotMetrics>& m) {
  if (m) {
    core::writeMetrics(w, *m);
  } else {
    w.null();
  }
}

// Both off and any value outside the enum fall through the switch to "off".
const char* stateName(HistoryLog::State state) {
  switch (state) {
    case HistoryLog::State::ok:
      return "ok";
    case HistoryLog::State::degraded:
      return "degraded";
    case HistoryLog::State::unavailable:
      return "unavailable";
    case HistoryLog::State::off:
      break;
  }
  return "off";
}

// "reason": why something fails, null while it works.
void writeReason(base::JsonWriter& w, const std::string& reason) {
  w.key("reason");
  // An empty reason stands for a working part, so it becomes null rather than an empty string.
  if (reason.empty()) {
    w.null();
  } else {
    w.value(reason);
  }
}

void writeHistoryStatus(base::JsonWriter& w, const HistoryLog::Status& h) {
  w.key("history").beginObject();
  w.member("notStored", h.notStored);
  w.member("path", h.path);
  writeReason(w, h.reason);
  w.member("sizeBytes", h.sizeBytes);
  w.member("status", stateName(h.state));
  w.endObject();
}

// Builds the whole /api/health object, with members written in byte order of their keys, nested
// objects included.
void writeHealth(Server& s, http::Response& resp) {
  const Config& c = s.config();
  // Read before the writer runs, so the answer uses one record even if a capture lands meanwhile.
  auto last = s.metrics().last();
  http::writeHttpJson(resp, [&](base::JsonWriter& w) {
    w.beginObject();
    w.member("addr", c.addr);
    auto collector = s.collectorState();
    w.member("collector_destroy_notices", collector.destroyNotices);
    w.key("collector_destroy_reason");
    // Same rule as writeReason: empty means nothing to explain, so null; the keys differ, so it is
    // written here.
    if (collector.destroyReason.empty()) {
      w.null();
    } else {
      w.value(collector.destroyReason);
    }
    // The counter is unsigned but written as a signed 64-bit number.
    w.member("collector_events_lost", static_cast<int64_t>(collector.eventsLost));
    w.member("collector_mode", collector::collectorModeName(collector.mode));
    w.key("collector_reason");
    if (collector.reason.empty()) {
      w.null();
    } else {
      w.value(collector.reason);
    }
    w.key("config").beginObject();
    w.member("baselinePath", c.baselinePath);
    w.member("interval", base::formatDuration(c.interval));
    w.member("kernelEvents", c.kernelEvents);
    w.member("reconcileInterval", base::formatDuration(reconcileInterval(c)));
    w.member("uiPath", c.uiPath);
    w.endObject();
    w.key("eventsLog");
    // No status while the engine is not serving with an event log, written as null.
    if (auto log = s.eventLogStatus()) {
      w.beginObject();
      w.member("lost", log->lost);
      w.member("path", log->path);
      writeReason(w, log->reason);
      w.member("status", log->failing ? "failing" : "ok");
      w.member("written", log->written);
      w.endObject();
    } else {
      w.null();
    }
    writeHistoryStatus(w, s.history().status());
    w.key("lastSnapshotMetrics");
    writeOptionalMetrics(w, last);
    w.member("name", "Ostrel");
    w.member("port", s.port());
    // The start time goes out under both names, so readers of either key keep working.
    w.member("startedAtUtc", s.startedAt());
    w.member("started_at", s.startedAt());
    w.member("status", "ok");
    w.key("textfile");
    if (auto textfile = s.textfileStatus()) {
      w.beginObject();
      w.member("path", textfile->path);
      writeReason(w, textfile->reason);
      w.member("status", textfile->failing ? "failing" : "ok");
      w.endObject();
    } else {
      w.null();
    }
    w.endObject();
  });
}

}  // namespace

// healthBody returns the kept text or runs the builder; the builder writes into a scratch response
// and keeps only its body.
void healthHandler(Server& s, const http::Request&, http::Response& resp) {
  // Everything in the answer but the last metrics is fixed, and those change with a
  // capture only: the text is made once per capture and shared.
  auto body = s.healthBody([&]() -> std::shared_ptr<const std::string> {
    http::Response built;
    writeHealth(s, built);
    // Nothing written means no text to share, so null is returned instead of an empty string.
    if (built.body.empty()) return nullptr;
    return std::make_shared<const std::string>(std::move(built.body));
  });
  // Without a shared text the answer is written straight into resp, with its own status and
  // headers.
  if (!body) return writeHealth(s, resp);
  resp.setHeader("Content-Type", "application/json");
  resp.setHeader("Cache-Control", "no-store");
  resp.sharedBody = std::move(body);
}

void metricsHandler(Server& s, const http::Request&, http::Response& resp) {
  // One copy of the history is taken and used for both members.
  auto history = s.metrics().list();
  http::writeHttpJson(resp, [&](base::JsonWriter& w) {
    w.beginObject();
    w.key("history").beginArray();
    for (const auto& m : history) core::writeMetrics(w, m);
    w.endArray();
    // The newest record is the first of the history; read once, so both agree.
    w.key("lastSnapshot");
    writeOptionalMetrics(w, history.empty() ? std::nullopt : std::optional(history.front()));
    w.endObject();
  });
}

void prometheusHandler(Server& s, const http::Request& req, http::Response& resp) {
  resp.status = 200;
  resp.setHeader("Content-Type", base::kPrometheusContentType);
  resp.setHeader("Cache-Control", "no-store");
  // The request's context goes to prometheusMetrics, which builds the whole exposition text for
  // this request.
  resp.body = prometheusMetrics(s, &req.context);
}

void timelineHandler(Server& s, const http::Request&, http::Response& resp) {
  auto events = s.timeline().list();
  http::writeHttpJson(resp, [&](base::JsonWriter& w) {
    w.beginObject();
    w.key("events").beginArray();
    for (const auto& r : events) writeTimelineRecord(w, r);
    w.endArray();
    w.endObject();
  });
}

// Only headers are set here; the returned subscription is where this client's events are then read
// from.
http::EventSubscription eventsHandler(Server& s, const http::Request&, http::Response& resp) {
  resp.status = 200;
  resp.setHeader("Content-Type", "text/event-stream");
  resp.setHeader("Cache-Control", "no-cache");
  resp.setHeader("Connection", "keep-alive");
  return s.subscribe();
}

}  // namespace ostrel::server
