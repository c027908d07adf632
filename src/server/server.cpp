#include "server/server.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/ip_address.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "collector/collect.h"
#include "core/diff.h"
#include "core/json.h"
#include "exposure/views.h"
#include "http/http_server.h"
#include "http/responses.h"
#include "server/caller_policy.h"
#include "server/capture_summary.h"
#include "server/engine_routes.h"
#include "server/guards.h"
#include "server/prometheus_metrics.h"

namespace ostrel::server {

std::shared_ptr<const std::string> CapturedSnapshot::rawJson() const {
  std::call_once(encoded_, [this] {
    auto text = core::toJson(snapshot, false);
    if (!text) {
      base::logLine("encode response failed: " + text.error().message());
      return;
    }
    *text += '\n';
    json_ = std::make_shared<const std::string>(std::move(*text));
  });
  return json_;
}

base::Result<std::shared_ptr<const std::string>> CapturedSnapshot::summaryJson() const {
  std::call_once(summarized_, [this] {
    auto body = encodeCaptureSummary(snapshot);
    if (body)
      summary_ = std::make_shared<const std::string>(std::move(*body));
    else
      summary_ = base::fail(body.error());
  });
  return summary_;
}

base::Result<std::string> generateToken() {
  auto bytes = base::secureRandomBytes(16);
  if (!bytes) return base::failWrapped("generate action token", bytes.error());
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : *bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

base::Result<std::unique_ptr<Server>> Server::create(Config config) {
  if (auto valid = validate(config); !valid) return base::fail(valid.error());
  std::unique_ptr<Server> s(new Server());
  if (!config.actionToken.empty()) {
    s->token_ = config.actionToken;
  } else {
    auto token = generateToken();
    if (!token) return base::fail(token.error());
    s->token_ = std::move(*token);
  }
  s->port_ = base::splitHostPort(config.addr)->port;
  s->portNumber_ = std::strtoll(s->port_.c_str(), nullptr, 10);
  s->snapshotFn_ = [memory = &s->captureMemory_](const base::Context& ctx) {
    collector::Sources sources = collector::systemSources();
    sources.memory = memory;
    return collector::captureSnapshot(ctx, sources);
  };
  s->callerLookup_ = collector::identifyCaller;
  auto account = collector::currentCaller();
  if (!account) return base::failWrapped("identify the engine's own account", account.error());
  s->engineAccount_ = std::move(*account);
  s->startedAt_ = base::nowUtc();
  s->config_ = std::move(config);
  s->baseline_ = std::make_unique<exposure::BaselineStore>(s->config_.baselinePath);
  s->registerRoutes();
  return s;
}

void Server::handle(std::string path, http::Handler handler) {
  muxIndex_.emplace(path, mux_.size());
  mux_.emplace_back(std::move(path), std::move(handler));
}

namespace {

// The canonical form of a path: "." and ".." resolved, slashes single, a trailing
// slash kept.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? p : "/" + p;
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

// A path as it may stand in a Location header: every byte that is not plainly part of
// a path is escaped, so that what was decoded cannot end the header, start a query or
// name another host. A "%" of the request's path starts an escape the front kept (an
// escaped slash, say), which goes out as it came.
std::string encodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~!$()*+,;=:@%").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The error form of the route: JSON for the API, plain text elsewhere.
void writeRouteError(const http::Request& req, http::Response& resp, int status, const std::string& message) {
  if (req.path.starts_with("/api/")) return http::writeJsonError(resp, status, message);
  http::writePlainError(resp, status, message);
}

http::Handler refusal(int status, std::string message) {
  http::Handler h;
  h.serve = [status, message = std::move(message)](const http::Request& req, http::Response& resp) {
    writeRouteError(req, resp, status, message);
  };
  return h;
}

}  // namespace

void Server::registerRoutes() {
  for (auto& [path, handler] : engineRoutes(*this)) handle(std::string(path), std::move(handler));

  redirect_.serve = [](const http::Request& req, http::Response& resp) {
    // The query went through undecoded, and the front refused a path with line breaks
    // or backslashes, so neither can smuggle anything into the header.
    std::string location = encodePath(cleanPath(req.path));
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    resp.status = 301;
    resp.setHeader("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      resp.setHeader("Content-Type", "text/html; charset=utf-8");
      resp.body = "<a href=\"" + base::escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
    }
  };
  foreignHost_ = refusal(403, "request host does not match the local Ostrel service");
  otherSite_ = refusal(403, "cross-origin requests are not allowed");
}

base::Result<collector::Caller> Server::authorizeCaller(const http::Request& req, bool record) {
  const auto& ends = req.connection;
  std::string from = ends.remoteAddress + ":" + std::to_string(ends.remotePort);
  auto caller = callerLookup_(ends);
  if (!caller) {
    counters_.callerRefused();
    if (record) {
      timeline_.add("action", "Medium",
                    "Refused " + req.method + " " + req.path + " from an unidentified caller at " + from + ": " +
                        caller.error().message() + ".",
                    {}, "refused|");
    }
    return base::fail(caller.error());
  }
  if (callerMayChangeMachine(*caller, engineAccount_)) return caller;
  counters_.callerRefused();
  if (record) {
    base::JsonWriter data;
    writeCaller(data, *caller);
    timeline_.add("action", "Medium",
                  "Refused " + req.method + " " + req.path + " from " + caller->account + " (PID " +
                      std::to_string(caller->pid) + "): " + kCallerRefused + ".",
                  data.take(), "refused|" + caller->account);
  }
  return base::fail(kCallerRefused);
}

const http::Handler& Server::route(const http::Request& req) const {
  // Before anything else, on every route: a page of another site, or one that reached us
  // through a name of its own (DNS rebinding), learns nothing and causes nothing.
  if (!isAddressedToUs(req, port_)) return foreignHost_;
  if (isFromAnotherSite(req, port_) && !isTopLevelPageNavigation(req)) return otherSite_;
  if (cleanPath(req.path) != req.path) return redirect_;
  auto it = muxIndex_.find(req.path);
  if (it != muxIndex_.end()) return mux_[it->second].second;
  return mux_[muxIndex_.at("/")].second;
}

base::Result<SnapshotPtr> Server::captureSnapshot(const base::Context& ctx, const collector::SnapshotAdjust& adjust) {
  std::lock_guard collect(collectMu_);
  auto snap = snapshotFn_(ctx);
  if (!snap) {
    counters_.captureFailed();
    return base::fail(snap.error());
  }
  if (adjust) adjust(*snap);
  counters_.captureDone(snap->metrics.durationMs / 1000);
  metrics_.add(snap->metrics);
  {
    std::lock_guard health(healthMu_);
    healthBody_.reset();
  }
  auto captured = std::make_shared<const CapturedSnapshot>(std::move(*snap));
  std::unique_lock write(snapshotMu_);
  latest_ = captured;
  latestReady_ = true;
  unapplied_.clear();  // the capture shows them
  return captured;
}

namespace {

// The last capture with the kernel's changes since: what the machine holds now. A page
// that loads between two captures needs it, for the changes before its load reach no
// stream it listens to.
core::Snapshot withChanges(const core::Snapshot& capture, const std::vector<core::Event>& events) {
  core::Snapshot now = capture;
  std::unordered_map<std::string, size_t> index;
  index.reserve(now.sockets.size() + events.size());
  for (size_t i = 0; i < now.sockets.size(); ++i) index.emplace(now.sockets[i].fingerprint(), i);
  std::vector<bool> gone(now.sockets.size());
  for (const auto& e : events) {
    auto found = index.find(e.fingerprint);
    if (e.type == core::kEventSocketClosed) {
      if (found != index.end()) gone[found->second] = true;
    } else if (found != index.end()) {
      now.sockets[found->second] = e.socket;
      gone[found->second] = false;
    } else {
      index.emplace(e.fingerprint, now.sockets.size());
      now.sockets.push_back(e.socket);
      gone.push_back(false);
    }
  }
  // Moved down over the gone ones; a row already in its place stays untouched, for a
  // string moved onto itself is left empty.
  size_t kept = 0;
  for (size_t i = 0; i < now.sockets.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) now.sockets[kept] = std::move(now.sockets[i]);
    ++kept;
  }
  now.sockets.resize(kept);
  std::stable_sort(now.sockets.begin(), now.sockets.end(),
                   [](const core::Socket& a, const core::Socket& b) { return core::compareIdentity(a, b) < 0; });
  return now;
}

}  // namespace

void Server::invalidateHealth() {
  std::lock_guard health(healthMu_);
  healthBody_.reset();
}

std::shared_ptr<const std::string> Server::healthBody(
    const std::function<std::shared_ptr<const std::string>()>& build) {
  std::lock_guard health(healthMu_);
  if (!healthBody_) healthBody_ = build();
  return healthBody_;
}

base::Result<SnapshotPtr> Server::latestSnapshot(const base::Context& ctx) {
  {
    std::shared_lock read(snapshotMu_);
    if (latestReady_ && unapplied_.empty()) return latest_;
  }
  {
    std::unique_lock write(snapshotMu_);
    if (latestReady_) {
      if (!unapplied_.empty()) {
        latest_ = std::make_shared<const CapturedSnapshot>(withChanges(latest_->snapshot, unapplied_));
        unapplied_.clear();
      }
      return latest_;
    }
  }
  return captureSnapshot(ctx);
}

bool Server::latestReady() const {
  std::shared_lock read(snapshotMu_);
  return latestReady_;
}

std::string socketEventMessage(const core::Event& e) {
  return e.type + " " + base::toUpperAscii(e.socket.protocol) + "/" + std::to_string(e.socket.localPort) + " (" +
         e.socket.processName + ").";
}

bool isEnginePortConnection(const core::Socket& s, int64_t port) {
  if (s.protocol != "tcp" || s.remotePort == 0) return false;
  return s.localPort == port || (s.remotePort == port && base::isLoopbackAddress(s.remoteAddr));
}

namespace {

// How often the chart's figures are stored while they stay the same, so that a range
// of time shows the engine was there.
constexpr auto kSteadyFiguresEvery = std::chrono::minutes(1);

history::ListenerCounts listenerCounts(const core::Snapshot& snap) {
  history::ListenerCounts c;
  c.at = snap.capturedAt;
  c.endpoints = static_cast<int64_t>(snap.sockets.size());
  for (const auto& s : snap.sockets) {
    if (!exposure::isListener(s.state)) continue;
    ++c.listeners;
    if (s.scope == "all_interfaces") {
      ++c.allInterfaces;
    } else if (s.scope == "specific_interface") {
      ++c.specificInterface;
    } else if (s.scope == "loopback") {
      ++c.loopback;
    } else {
      ++c.unknown;
    }
  }
  return c;
}

}  // namespace

void Server::recordChanges(std::vector<core::Event>& events, const core::Snapshot* capture, bool first) {
  history::Batch batch;
  if (first && capture != nullptr) {
    batch.present = capture->sockets;
    batch.presentAt = capture->capturedAt;
  }
  const bool storing = history_.writing();
  int64_t id = timeline_.reserveIds(static_cast<int64_t>(events.size()));
  // Every record is in the timeline before its event reaches a stream.
  for (const auto& event : events) {
    if (event.type == core::kEventSocketOpened && exposure::isListener(event.socket.state)) {
      counters_.listenerOpened(event.socket.scope);
    }
    bool exposed = event.type == core::kEventSocketOpened && event.socket.scope == "all_interfaces";
    std::string severity = exposed ? "High" : "Info";
    std::string message = socketEventMessage(event);
    bool enginePort = isEnginePortConnection(event.socket, portNumber_);
    if (enginePort) {
      // Each request to the engine is a socket too: a flood of them is one line a minute
      // per program in the timeline, while the history keeps every one.
      timeline_.add(
          "socket", severity,
          event.type + " TCP/" + port_ + " (" + event.socket.processName + "): a connection to the engine's port.", {},
          "engine-port|" + event.type + "|" + event.socket.processName);
    } else if (storing) {
      timeline_.addForStoredEvent("socket", severity, message, id, event.at);
    } else {
      timeline_.add("socket", severity, message);
    }
    if (storing) batch.events.push_back(history::SocketEvent{id, event, severity, std::move(message), !enginePort});
    ++id;
  }
  if (capture != nullptr) {
    history::ListenerCounts counts = listenerCounts(*capture);
    if (!storedCounts_ || !storedCounts_->sameFigures(counts) || counts.at - storedCounts_->at >= kSteadyFiguresEvery) {
      storedCounts_ = counts;
      batch.counts.push_back(counts);
    }
  }
  if (!batch.empty()) history_.enqueue(std::move(batch));
  if (capture == nullptr && !events.empty()) {
    // Before any stream has them: a load from now on shows them.
    std::unique_lock write(snapshotMu_);
    if (latestReady_) unapplied_.insert(unapplied_.end(), events.begin(), events.end());
  }
  if (capture != nullptr) {
    // A batch larger than a stream's queue loses its tail there, so new listeners,
    // what matters most about exposure, go first; the rest keep their order. The
    // kernel's changes go out in the order they happened.
    std::stable_partition(events.begin(), events.end(), [](const core::Event& e) {
      return e.type == core::kEventSocketOpened && exposure::isListener(e.socket.state);
    });
  }
  for (const auto& event : events) publish(event);
}

Server::CollectorState Server::collectorState() const {
  std::lock_guard lock(collectorMu_);
  return collectorState_;
}

void Server::setCollectorState(CollectorState state) {
  {
    std::lock_guard lock(collectorMu_);
    collectorState_ = std::move(state);
  }
  invalidateHealth();
}

namespace {

// The sampler as the engine runs it: what the watch reports goes to the timeline, the
// history and the streams; its mode and losses to /api/health and the log.
class EngineWatch final : public collector::WatchObserver {
 public:
  explicit EngineWatch(Server& server) : server_(server) {}

  bool changes(std::vector<core::Event>& events, const core::Snapshot* capture, bool first) override {
    server_.recordChanges(events, capture, first);
    return true;
  }

  bool captureFailed(const base::Error& error, bool first) override {
    base::logLine((first ? "initial snapshot failed: " : "snapshot failed: ") + error.message());
    return true;
  }

  void modeChanged(const collector::CollectorStatus& status) override {
    auto state = server_.collectorState();
    state.mode = status.mode;
    state.reason = status.reason;
    state.destroyNotices = status.destroyNotices;
    state.destroyReason = status.destroyReason;
    server_.setCollectorState(state);
    if (status.mode == collector::CollectorMode::events) {
      base::logLine("collector: the kernel's socket events, reconciled by a capture every " +
                    base::formatDuration(reconcileInterval(server_.config())));
    } else {
      base::logLine("collector: polling every " + base::formatDuration(server_.config().interval) + ": " +
                    status.reason + "; " + collector::destroyNoticesText(status));
    }
  }

  void changesLost(uint64_t count, uint64_t total) override {
    auto state = server_.collectorState();
    state.eventsLost = total;
    server_.setCollectorState(state);
    server_.timeline().add(
        "collector", "Medium",
        "The kernel could not tell " + std::to_string(count) + " socket changes; the next capture reconciles them.");
  }

 private:
  Server& server_;
};

}  // namespace

std::chrono::nanoseconds reconcileInterval(const Config& config) {
  return config.reconcileInterval.count() > 0 ? config.reconcileInterval
                                              : std::chrono::nanoseconds(kDefaultReconcileInterval);
}

void Server::runSampler(const base::Context& ctx) {
  collector::WatchSettings settings{config_.interval, reconcileInterval(config_), config_.kernelEvents};
  collector::WatchCapture capture =
      [&](const collector::SnapshotAdjust& adjust) -> base::Result<std::shared_ptr<const core::Snapshot>> {
    auto captured = captureSnapshot(ctx, adjust);
    if (!captured) return base::fail(captured.error());
    // The snapshot lives as long as the capture that holds it.
    return std::shared_ptr<const core::Snapshot>(*captured, &(*captured)->snapshot);
  };
  EngineWatch watch(*this);
  collector::watchSockets(ctx, settings, capture, watch);
}

http::EventSubscription Server::subscribe() {
  auto queue = std::make_shared<http::EventQueue>();
  {
    std::lock_guard lock(subscriberMu_);
    subscribers_.insert(queue);
  }
  return http::EventSubscription{queue, [this, queue] {
                                   std::lock_guard lock(subscriberMu_);
                                   subscribers_.erase(queue);
                                 }};
}

void Server::publish(const core::Event& event) {
  auto json = core::toJson(event, false);
  if (!json) {
    base::logLine("encode response failed: " + json.error().message());
    return;
  }
  // Encoded once; every stream shares the frame.
  auto frame = std::make_shared<const std::string>("event: " + event.type + "\ndata: " + *json + "\n\n");
  counters_.eventPublished(event.type);
  {
    std::shared_lock fleet(fleetMu_);
    if (eventLog_) eventLog_->add(event);
  }
  std::lock_guard lock(subscriberMu_);
  for (const auto& queue : subscribers_) {
    if (!queue->offer(frame)) counters_.streamEventDropped();
  }
}

void Server::startFleetOutputs() {
  auto notice = [this](const std::string& kind) {
    return [this, kind](const std::string& severity, const std::string& message) {
      timeline_.add(kind, severity, message);
    };
  };
  std::unique_lock fleet(fleetMu_);
  if (!config_.eventsLogPath.empty()) {
    EventLogSettings settings;
    settings.path = config_.eventsLogPath;
    if (config_.eventsLogMaxMb > 0) settings.maxBytes = config_.eventsLogMaxMb << 20;
    if (config_.eventsLogKeep > 0) settings.keep = config_.eventsLogKeep;
    auto latest = [this]() -> std::shared_ptr<const core::Snapshot> {
      std::shared_lock read(snapshotMu_);
      if (!latest_) return nullptr;
      return std::shared_ptr<const core::Snapshot>(latest_, &latest_->snapshot);
    };
    std::string host = collector::systemTableSource().hostName().value_or("unknown");
    eventLog_ = std::make_unique<EventLog>(std::move(settings), std::move(host), latest, notice("events_log"),
                                           [this] { invalidateHealth(); });
    timeline_.setObserver([this](const TimelineRecord& r) {
      std::shared_lock read(fleetMu_);
      if (eventLog_) eventLog_->add(r);
    });
  }
  if (!config_.textfileDir.empty()) {
    // Over the captures the sampler makes: the textfile never captures by itself.
    textfile_ = std::make_unique<TextfileExporter>(
        config_.textfileDir, config_.interval, [this] { return prometheusMetrics(*this, nullptr); }, notice("textfile"),
        [this] { invalidateHealth(); });
  }
}

void Server::stopFleetOutputs() {
  timeline_.setObserver(nullptr);
  std::unique_ptr<EventLog> log;
  std::unique_ptr<TextfileExporter> textfile;
  {
    std::unique_lock fleet(fleetMu_);
    log = std::move(eventLog_);
    textfile = std::move(textfile_);
  }
  // Outside the lock: their threads' last notices come back through the timeline.
  textfile.reset();
  log.reset();
}

std::optional<EventLogStatus> Server::eventLogStatus() const {
  std::shared_lock fleet(fleetMu_);
  if (!eventLog_) return std::nullopt;
  return eventLog_->status();
}

std::optional<TextfileStatus> Server::textfileStatus() const {
  std::shared_lock fleet(fleetMu_);
  if (!textfile_) return std::nullopt;
  return textfile_->status();
}

size_t Server::subscriberCount() const {
  std::lock_guard lock(subscriberMu_);
  return subscribers_.size();
}

base::Status Server::serve(const base::Context& ctx) {
  auto http = http::HttpServer::listen(config_.addr,
                                       [this](const http::Request& req) -> const http::Handler& { return route(req); });
  if (!http) return base::fail(http.error());
  // Before the first request: an engine killed during a save left its file behind.
  for (const auto& problem : baseline_->removeAbandonedFiles()) base::logLine("baseline clean-up: " + problem);
  history::Limits limits;
  if (config_.historyDays > 0) limits.maxAge = std::chrono::hours(24 * config_.historyDays);
  if (config_.historyMaxMb > 0) limits.maxBytes = config_.historyMaxMb << 20;
  history_.open(config_.historyPath.empty() ? kHistoryOff : config_.historyPath, limits, timeline_,
                [this] { invalidateHealth(); });
  startFleetOutputs();
  base::Context samplerCtx = ctx.withCancel();
  std::thread sampler([this, samplerCtx] { runSampler(samplerCtx); });
  base::logLine("ostrel native service listening on http://" + config_.addr);
  auto served = (*http)->run(ctx);
  samplerCtx.cancel();
  sampler.join();
  stopFleetOutputs();
  history_.close();
  return served;
}

}  // namespace ostrel::server
