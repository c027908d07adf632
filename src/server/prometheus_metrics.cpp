/*
 * Builds the engine's Prometheus text exposition from its state: build and collector facts, the
 * latest snapshot's endpoint, listener and exposure counts, capture timings as a histogram, and
 * the engine's atomic counters. Each family's header is written before its samples. Series whose
 * labels are fixed are written with zero values, so a first occurrence shows as a rise. Counters
 * are read with relaxed loads, so the values of one scrape are not taken at a single instant.
 */
#include "server/prometheus_metrics.h"

#include <map>

#include "base/ascii.h"
#include "base/prometheus_text.h"
#include "exposure/analysis.h"
#include "server/server.h"

#ifndef OSTREL_VERSION
// Used as the version label when the build does not define one.
#define OSTREL_VERSION "unknown"
#endif

namespace ostrel::server {

namespace {

using base::PrometheusText;

// Seconds since the Unix epoch as a double, with fractions kept.
double seconds(base::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

double load(const std::atomic<uint64_t>& a) { return static_cast<double>(a.load(std::memory_order_relaxed)); }

void writeSnapshotFamilies(PrometheusText& out, const core::Snapshot* snap,
                           const std::optional<core::Snapshot>& baseline) {
  out.family("ostrel_endpoints", "gauge", "Endpoints the latest capture holds, by protocol and state.");
  // Only protocol and state pairs actually seen get a series; states are lowercased, so "LISTEN"
  // and "listen" count together.
  std::map<std::pair<std::string, std::string>, int64_t> endpoints;
  // Every protocol and reach has its series from the start, so that a rise from none shows.
  std::map<std::pair<std::string, std::string_view>, int64_t> listeners;
  for (const char* protocol : {"tcp", "udp"}) {
    // Seeded for tcp and udp with every reach, so both protocols show every reach even when there
    // is no snapshot.
    for (auto reach : kReaches) listeners[{protocol, reach}] = 0;
  }
  if (snap != nullptr) {
    for (const auto& s : snap->sockets) {
      ++endpoints[{s.protocol, base::toLowerAscii(s.state)}];
      // Only listening sockets count, under the reach name that reachIndex gives for the socket's
      // scope.
      if (exposure::isListener(s.state)) ++listeners[{s.protocol, kReaches[reachIndex(s.scope)]}];
    }
  }
  for (const auto& [key, count] : endpoints) {
    out.sample(static_cast<double>(count), {{"protocol", key.first}, {"state", key.second}});
  }
  out.family("ostrel_listeners", "gauge", "Listening endpoints of the latest capture, by protocol and reach.");
  for (const auto& [key, count] : listeners) {
    out.sample(static_cast<double>(count), {{"protocol", key.first}, {"reach", key.second}});
  }

  // The three risks always appear; a finding of any other severity adds its own lowercased label.
  std::map<std::string, int64_t> risks{{"critical", 0}, {"high", 0}, {"medium", 0}};
  std::map<std::string, int64_t> drift{{"new", 0}, {"removed", 0}};
  if (snap != nullptr) {
    auto report = exposure::analyzeSnapshot(baseline, false, *snap);
    // Severities are lowercased, so a "High" finding lands in the seeded "high" series.
    for (const auto& f : report.findings) ++risks[base::toLowerAscii(f.severity)];
    for (const auto& c : report.drift) ++drift[base::toLowerAscii(c.change)];
  }
  out.family("ostrel_exposed_listeners", "gauge",
             "Listeners the exposure analysis finds reachable beyond this machine or on sensitive ports, by risk.");
  for (const auto& [risk, count] : risks) out.sample(static_cast<double>(count), {{"risk", risk}});
  out.family("ostrel_baseline_present", "gauge", "1 when a saved baseline could be read, else 0.");
  // Without a snapshot the risk series stay at zero, but baseline presence is still reported.
  out.sample(baseline ? 1 : 0);
  out.family("ostrel_baseline_drift", "gauge",
             "Listeners that differ from the saved baseline, by kind of change; none without a baseline.");
  // Without a baseline the family has no samples at all, not zeros.
  if (baseline) {
    for (const auto& [kind, count] : drift) out.sample(static_cast<double>(count), {{"kind", kind}});
  }
}

}  // namespace

std::string prometheusMetrics(Server& s, const base::Context* captureWith) {
  PrometheusText out;
  SnapshotPtr latest;
  // With no context the snapshot is fetched only once latestReady is true; a failed fetch leaves
  // snap null and the snapshot families at zero.
  if (captureWith != nullptr || s.latestReady()) {
    if (auto got = s.latestSnapshot(captureWith != nullptr ? *captureWith : base::Context())) latest = *got;
  }
  const core::Snapshot* snap = latest ? &latest->snapshot : nullptr;
  auto lastMetrics = s.metrics().last();

  out.family("ostrel_build_info", "gauge", "The engine's version, platform and socket collector; always 1.");
  // Empty until the first capture's metrics are recorded.
  std::string collector = lastMetrics ? lastMetrics->collector : "";
#ifdef _WIN32
  // Chosen at build time, not at run time.
  const char* platform = "windows";
#else
  const char* platform = "linux";
#endif
  out.sample(1, {{"collector", collector}, {"platform", platform}, {"version", OSTREL_VERSION}});
  out.family("ostrel_start_time_seconds", "gauge", "When the engine started, in seconds since the Unix epoch.");
  out.sample(seconds(s.startedAt()));
  // A fleet wants to know which machines fell back to polling and so miss short-lived sockets.
  auto collectorState = s.collectorState();
  out.family("ostrel_kernel_events", "gauge",
             "1 while the kernel's socket events run, 0 while the engine only polls (/api/health says why).");
  // Any mode other than events reports 0.
  out.sample(collectorState.mode == collector::CollectorMode::events ? 1 : 0);
  out.family("ostrel_kernel_events_lost_total", "counter",
             "Socket changes the kernel could not queue for the engine (its ring was full); captures reconcile them.");
  out.sample(static_cast<double>(collectorState.eventsLost));

  std::optional<core::Snapshot> baseline;
  // A baseline that cannot be read is treated as absent.
  if (auto read = s.baseline().read()) baseline = std::move(*read);
  writeSnapshotFamilies(out, snap, baseline);

  const EngineCounters& c = s.counters();
  out.family("ostrel_last_capture_timestamp_seconds", "gauge",
             "When the latest capture finished, in seconds since the Unix epoch.");
  if (lastMetrics) out.sample(seconds(lastMetrics->finishedAt));
  out.family("ostrel_capture_duration_seconds", "histogram", "How long captures of the socket tables took.");
  std::vector<double> bounds(kCaptureBounds.begin(), kCaptureBounds.end());
  std::vector<uint64_t> cumulative;
  uint64_t running = 0;
  // Buckets hold per-bucket counts, and the running sum makes them cumulative: 2, 3 and 1 become
  // 2, 5 and 6.
  for (const auto& b : c.captureBuckets) cumulative.push_back(running += b.load(std::memory_order_relaxed));
  // The count is read after the buckets, so it is never below their sum.
  uint64_t count = std::max(running, c.captureCount.load(std::memory_order_relaxed));
  // The sum is converted from nanoseconds to seconds, so 1500000000 ns reads as 1.5.
  out.histogram(bounds, cumulative, load(c.captureNanos) / 1e9, count);
  out.family("ostrel_capture_failures_total", "counter", "Captures that failed.");
  out.sample(load(c.captureFailures));

  out.family("ostrel_events_published_total", "counter", "Socket events published to the event streams, by type.");
  // kEventTypes and published are indexed together, giving one sample per type.
  for (size_t i = 0; i < kEventTypes.size(); ++i) out.sample(load(c.published[i]), {{"type", kEventTypes[i]}});
  out.family("ostrel_stream_events_dropped_total", "counter",
             "Events an event stream's full queue could not take, over all streams.");
  out.sample(load(c.streamDropped));
  out.family("ostrel_listeners_opened_total", "counter",
             "Listeners seen opening, by reach: rises with a new listener even when another closed meanwhile.");
  for (size_t i = 0; i < kReaches.size(); ++i) out.sample(load(c.listenersOpened[i]), {{"reach", kReaches[i]}});
  out.family("ostrel_actions_total", "counter",
             "Requests to the guarded routes (baseline, firewall, process termination), by action and result.");
  // One series per action and result pair, zeros included.
  for (size_t a = 0; a < kActions.size(); ++a) {
    for (size_t r = 0; r < kActionResults.size(); ++r) {
      out.sample(load(c.actions[a][r]), {{"action", kActions[a]}, {"result", kActionResults[r]}});
    }
  }
  out.family("ostrel_refused_callers_total", "counter",
             "Requests to guarded routes refused because the local account behind them may not change the machine.");
  out.sample(load(c.refusedCallers));

  auto history = s.history().status();
  // An unavailable store still reports these families, with size and count at zero.
  if (history.state != HistoryLog::State::off) {
    out.family("ostrel_history_size_bytes", "gauge", "The history store's size on disk, its journal included.");
    out.sample(static_cast<double>(history.sizeBytes));
    out.family("ostrel_history_not_stored_total", "counter", "History entries the store's queue could not take.");
    out.sample(static_cast<double>(history.notStored));
  }
  // Written only when the engine has an event log status to give.
  if (auto log = s.eventLogStatus()) {
    out.family("ostrel_events_log_lines_total", "counter", "Lines written to the event log.");
    out.sample(static_cast<double>(log->written));
    out.family("ostrel_events_log_lost_lines_total", "counter",
               "Lines the event log could not take or write before the engine stopped.");
    out.sample(static_cast<double>(log->lost));
    out.family("ostrel_events_log_failing", "gauge", "1 while writes to the event log fail, else 0.");
    out.sample(log->failing ? 1 : 0);
  }
  return out.take();
}

}  // namespace ostrel::server
