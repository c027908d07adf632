#pragma once
// The engine: a loopback HTTP service over the latest capture, the histories, the
// event streams and the guarded actions.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collector/caller.h"
#include "collector/collect.h"
#include "collector/socket_watch.h"
#include "core/types.h"
#include "exposure/baseline.h"
#include "http/event_queue.h"
#include "http/http_types.h"
#include "server/config.h"
#include "server/engine_counters.h"
#include "server/event_log.h"
#include "server/history.h"
#include "server/history_log.h"
#include "server/textfile.h"

namespace ostrel::server {

using SnapshotFn = std::function<base::Result<core::Snapshot>(const base::Context&)>;
using CallerLookup = std::function<base::Result<collector::Caller>(const collector::ConnectionEnds&)>;

// A capture as the engine keeps it: never changed after capture, shared by readers,
// with its raw JSON and the dashboard's summary each encoded once, on first demand.
class CapturedSnapshot {
 public:
  explicit CapturedSnapshot(core::Snapshot s) : snapshot(std::move(s)) {}
  const core::Snapshot snapshot;
  // The compact JSON and a newline; null when it cannot be encoded.
  std::shared_ptr<const std::string> rawJson() const;
  // The dashboard's summary JSON and a newline, or why it cannot be made.
  base::Result<std::shared_ptr<const std::string>> summaryJson() const;

 private:
  mutable std::once_flag encoded_;
  mutable std::shared_ptr<const std::string> json_;
  mutable std::once_flag summarized_;
  mutable base::Result<std::shared_ptr<const std::string>> summary_;
};
using SnapshotPtr = std::shared_ptr<const CapturedSnapshot>;

class Server {
 public:
  static constexpr size_t kTimelineLimit = 200;
  static constexpr size_t kMetricsLimit = 120;

  // Validates the configuration, makes the action token and registers the routes.
  static base::Result<std::unique_ptr<Server>> create(Config config);

  // Listens, samples and serves until ctx ends; then stops gracefully.
  base::Status serve(const base::Context& ctx);

  const Config& config() const { return config_; }
  const std::string& token() const { return token_; }
  const std::string& port() const { return port_; }
  base::Time startedAt() const { return startedAt_; }

  // The capture function; tests replace it before serving.
  void setSnapshotFn(SnapshotFn fn) { snapshotFn_ = std::move(fn); }
  // How the client behind a connection is found; tests replace it before serving.
  void setCallerLookup(CallerLookup fn) { callerLookup_ = std::move(fn); }
  // The account this engine runs as.
  const collector::Caller& engineAccount() const { return engineAccount_; }

  // The client behind the request when it may change the machine; else why not, and
  // when `record` says so a timeline record of the refusal.
  base::Result<collector::Caller> authorizeCaller(const http::Request& req, bool record);

  // One capture, stored as the latest; adjust, when given, runs on it first.
  base::Result<SnapshotPtr> captureSnapshot(const base::Context& ctx, const collector::SnapshotAdjust& adjust = {});
  base::Result<SnapshotPtr> latestSnapshot(const base::Context& ctx);
  bool latestReady() const;
  void runSampler(const base::Context& ctx);
  // Events' timeline records and their batch for the history, then the events to the
  // streams. capture is the capture that showed them, null for the kernel's changes;
  // the first capture's sockets are all new to the history.
  void recordChanges(std::vector<core::Event>& events, const core::Snapshot* capture, bool first);

  // How the sampler learns of changes, for /api/health.
  struct CollectorState {
    collector::CollectorMode mode = collector::CollectorMode::polling;
    std::string reason;  // why it polls; empty with events
    uint64_t eventsLost = 0;
    bool destroyNotices = false;  // polling reads the kernel's notices of destroyed sockets
    std::string destroyReason;    // why it does not
  };
  CollectorState collectorState() const;
  void setCollectorState(CollectorState state);

  http::EventSubscription subscribe();
  void publish(const core::Event& event);
  size_t subscriberCount() const;

  // The /api/health answer as last built; it changes only with a capture, so it is
  // kept until the next one. `build` makes it when there is none.
  std::shared_ptr<const std::string> healthBody(const std::function<std::shared_ptr<const std::string>()>& build);

  EventBuffer& timeline() { return timeline_; }
  HistoryLog& history() { return history_; }
  // Forgets the health answer, so the next one is built anew (the history's state changed).
  void invalidateHealth();
  MetricsBuffer& metrics() { return metrics_; }
  EngineCounters& counters() { return counters_; }
  // The event log's and the textfile's state while the engine serves with them; else none.
  std::optional<EventLogStatus> eventLogStatus() const;
  std::optional<TextfileStatus> textfileStatus() const;
  exposure::BaselineStore& baseline() { return *baseline_; }

  // The handler for a request: a redirect for a path that is not canonical, the
  // route's handler, or the page handler for everything unlisted.
  const http::Handler& route(const http::Request& req) const;

 private:
  Server() = default;
  void registerRoutes();
  void startFleetOutputs();
  void stopFleetOutputs();
  void handle(std::string path, http::Handler handler);

  Config config_;
  std::string token_;
  std::string port_;
  std::vector<std::pair<std::string, http::Handler>> mux_;
  std::unordered_map<std::string, size_t> muxIndex_;
  http::Handler redirect_;
  http::Handler foreignHost_;
  http::Handler otherSite_;
  EventBuffer timeline_{kTimelineLimit};
  MetricsBuffer metrics_{kMetricsLimit};
  std::unique_ptr<exposure::BaselineStore> baseline_;  // made with the configuration
  HistoryLog history_;
  EngineCounters counters_;

  // Lock order: collectMu_, then healthMu_ or snapshotMu_ (never both at once);
  // healthMu_, then fleetMu_ (the health answer reads the event log's state).
  // subscriberMu_, collectorMu_, the buffers' and the baseline store's own locks are leaves: nothing
  // else is taken while one is held.
  std::mutex collectMu_;                  // one capture at a time
  mutable std::shared_mutex snapshotMu_;  // guards latest_, latestReady_ and unapplied_
  mutable std::mutex subscriberMu_;       // guards subscribers_
  std::set<std::shared_ptr<http::EventQueue>> subscribers_;
  mutable std::mutex collectorMu_;  // guards collectorState_
  CollectorState collectorState_{collector::CollectorMode::polling, "the sampler has not started", 0, false,
                                 "the sampler has not started"};
  std::mutex healthMu_;  // guards healthBody_
  std::shared_ptr<const std::string> healthBody_;
  mutable std::shared_mutex fleetMu_;  // guards eventLog_ and textfile_, made and ended by serve()
  std::unique_ptr<EventLog> eventLog_;
  std::unique_ptr<TextfileExporter> textfile_;
  SnapshotFn snapshotFn_;
  // What the last capture kept for the next; the captures run under collectMu_.
  collector::CaptureMemory captureMemory_;
  CallerLookup callerLookup_;
  collector::Caller engineAccount_;
  SnapshotPtr latest_;        // guarded by snapshotMu_
  bool latestReady_ = false;  // guarded by snapshotMu_
  // The kernel's changes since latest_ was captured, applied to it when it is next read;
  // guarded by snapshotMu_.
  std::vector<core::Event> unapplied_;
  base::Time startedAt_{};
  int64_t portNumber_ = 0;
  // The sampler's own: the figures last stored, and when.
  std::optional<history::ListenerCounts> storedCounts_;
};

// The capture interval while the kernel's events run: the configured one or the default.
std::chrono::nanoseconds reconcileInterval(const Config& config);

// "socket_opened TCP/8080 (server)." for the timeline.
std::string socketEventMessage(const core::Event& event);

// A TCP connection to or from the engine's own port (one end of a request to it).
bool isEnginePortConnection(const core::Socket& s, int64_t port);

// The generated action token: 16 random bytes as 32 lowercase hex digits.
base::Result<std::string> generateToken();

}  // namespace ostrel::server
