#include "collector/event_tracker.h"

#include <algorithm>

#include "collector/collect.h"
#include "core/diff.h"

namespace ostrel::collector {

std::string socketEnds(const core::Socket& s) {
  std::string key = s.protocol + "|" + s.localAddr + "|" + std::to_string(s.localPort) + "|" + s.remoteAddr + "|" +
                    std::to_string(s.remotePort);
  if (!s.device.empty()) key += "|" + s.device;
  return key;
}

namespace {

bool closingActively(TcpState s) {
  // The side that closed first goes through these; it is the one the kernel keeps in
  // TIME_WAIT afterwards.
  return s == TcpState::finWait1 || s == TcpState::finWait2 || s == TcpState::closing;
}

// The states a connection passes through on its way in or out. The kernel tells each
// as it comes, a dozen for one short connection; what a user needs of them is that it
// opened and that it closed. One still held when a capture runs is told by that
// capture, the way polling would have shown it (a CLOSE_WAIT its program never closes).
bool passing(TcpState s) {
  switch (s) {
    case TcpState::synSent:
    case TcpState::synReceived:
    case TcpState::finWait1:
    case TcpState::finWait2:
    case TcpState::closeWait:
    case TcpState::closing:
    case TcpState::lastAck:
    case TcpState::timeWait:
      return true;
    default:
      return false;
  }
}

core::Snapshot listed(std::vector<core::Socket> sockets, base::Time at) {
  core::Snapshot s;
  s.capturedAt = at;
  s.sockets = std::move(sockets);
  return s;
}

}  // namespace

SocketEventTracker::SocketEventTracker(ProcessQueries& processes, ProcessMetadataCache& cache, DeviceNames deviceNames)
    : processes_(processes), cache_(cache), deviceNames_(std::move(deviceNames)) {}

void SocketEventTracker::reset(const core::Snapshot& capture) {
  bySock_.clear();
  view_.clear();
  byEnds_.clear();
  closedAt_.clear();
  for (const auto& s : capture.sockets) believe(s, {});
}

core::Socket SocketEventTracker::socketOf(const KernelSocketChange& change, int64_t pid, const std::string& comm) {
  ProcessInfo owner;
  if (pid > 0) {
    ProcessMetadata m =
        cache_.cachedProcessMetadata(pid, [&](int64_t p) { return resolveProcessMetadata(p, processes_); });
    owner = ProcessInfo{std::move(m.name), std::move(m.exe), m.deleted};
    // Gone already (a socket of a few milliseconds, of a process as short): the name the
    // kernel had for its task is all there is.
    if (owner.name.empty()) owner.name = comm;
  }
  SocketRow row = change.row;
  row.pid = static_cast<uint32_t>(pid);
  return socketFromRow(row, std::move(owner), row.device == 0 ? std::string() : deviceNames_(row.device));
}

void SocketEventTracker::believe(const core::Socket& s, base::Time at) {
  std::string fp = s.fingerprint();
  byEnds_[socketEnds(s)] = fp;
  view_[fp] = Believed{s, at};
}

void SocketEventTracker::forget(const core::Socket& s, base::Time at) {
  std::string fp = s.fingerprint();
  view_.erase(fp);
  auto ends = byEnds_.find(socketEnds(s));
  if (ends != byEnds_.end() && ends->second == fp) byEnds_.erase(ends);
  closedAt_[fp] = at;
}

SocketEventTracker::Tracked* SocketEventTracker::adoptFromView(const KernelSocketChange& change) {
  core::Socket probe = socketFromRow(change.row, {}, change.row.device == 0 ? "" : deviceNames_(change.row.device));
  auto ends = byEnds_.find(socketEnds(probe));
  if (ends == byEnds_.end()) return nullptr;
  auto known = view_.find(ends->second);
  if (known == view_.end()) return nullptr;
  Tracked& t = bySock_[change.sock];
  t = Tracked{known->second.socket, true, known->second.changedAt == base::Time{}, change.at};
  return &t;
}

const core::Socket* SocketEventTracker::listenerFor(const core::Socket& accepted) const {
  const bool ipv6 = accepted.localAddr.find(':') != std::string::npos;
  std::string port = std::to_string(accepted.localPort);
  // The listener on the connection's own address, else one on every address.
  const std::string candidates[] = {
      "tcp|" + accepted.localAddr + "|" + port + "|" + (ipv6 ? "::" : "0.0.0.0") + "|0",
      "tcp|0.0.0.0|" + port + "|0.0.0.0|0",
      "tcp|::|" + port + "|::|0",
  };
  for (const auto& key : candidates) {
    auto ends = byEnds_.find(key);
    if (ends == byEnds_.end()) continue;
    auto known = view_.find(ends->second);
    if (known != view_.end()) return &known->second.socket;
  }
  return nullptr;
}

core::Event SocketEventTracker::event(const char* type, const Tracked& t, base::Time at) const {
  core::Event e;
  e.type = type;
  e.at = at;
  e.socket = t.socket;
  e.fingerprint = t.socket.fingerprint();
  e.betweenCaptures = !t.seenByCapture;
  return e;
}

void SocketEventTracker::apply(const KernelSocketChange& change, std::vector<core::Event>& out) {
  if (change.kind == KernelSocketChange::Kind::tcpState) {
    applyTcp(change, out);
  } else {
    applyUdp(change, out);
  }
}

void SocketEventTracker::applyTcp(const KernelSocketChange& change, std::vector<core::Event>& out) {
  const TcpState to = change.row.state;
  const TcpState from = change.oldState;
  auto it = bySock_.find(change.sock);
  Tracked* t = it == bySock_.end() ? nullptr : &it->second;

  // connect() and listen() run in the process's own context: the task is the owner. A
  // connect has no local port yet; it is told once the handshake ends either way.
  if (to == TcpState::synSent) {
    bySock_[change.sock] = Tracked{socketOf(change, change.pid, change.comm), false, false, change.at};
    return;
  }
  if (to == TcpState::listening ||
      (to == TcpState::established && (from == TcpState::synSent || from == TcpState::synReceived))) {
    if (t != nullptr && t->published) return;
    core::Socket s;
    if (to == TcpState::listening) {
      s = socketOf(change, change.pid, change.comm);
    } else if (from == TcpState::synSent) {
      if (t == nullptr) t = adoptFromView(change);
      if (t != nullptr && t->published) {
        // Seen by a capture while the handshake ran: now a state change.
        std::string old = t->socket.state;
        t->socket.state = tcpStateText(to);
        believe(t->socket, change.at);
        core::Event e = event(core::kEventSocketStateChanged, *t, change.at);
        e.oldState = old;
        e.newState = t->socket.state;
        out.push_back(std::move(e));
        return;
      }
      s = socketOf(change, t != nullptr ? t->socket.pid : 0, t != nullptr ? t->socket.processName : "");
    } else {
      // Accepted in the kernel's own context, on behalf of the listener's process.
      const core::Socket* listener = listenerFor(socketOf(change, 0, ""));
      s = socketOf(change, listener != nullptr ? listener->pid : 0, listener != nullptr ? listener->processName : "");
    }
    Tracked& slot = bySock_[change.sock];
    slot = Tracked{std::move(s), true, false, change.at};
    std::string fp = slot.socket.fingerprint();
    if (view_.contains(fp)) {
      // A capture listed it before this change came through the ring.
      slot.seenByCapture = true;
      return;
    }
    believe(slot.socket, change.at);
    out.push_back(event(core::kEventSocketOpened, slot, change.at));
    return;
  }

  if (t == nullptr) t = adoptFromView(change);
  if (t == nullptr) return;  // never opened while we looked, nor listed: the next capture says
  if (to == TcpState::closed) {
    if (!t->published) {
      // A connect that failed (refused, timed out): open and closed at once.
      if (change.row.localPort != 0 && change.row.remotePort != 0) {
        Tracked attempt = *t;
        attempt.socket = socketOf(change, t->socket.pid, t->socket.processName);
        attempt.socket.state = tcpStateText(TcpState::synSent);
        out.push_back(event(core::kEventSocketOpened, attempt, change.at));
        out.push_back(event(core::kEventSocketClosed, attempt, change.at));
      }
    } else if (view_.contains(t->socket.fingerprint())) {
      out.push_back(event(core::kEventSocketClosed, *t, change.at));
      forget(t->socket, change.at);
      if (closingActively(from)) rememberTimeWait(t->socket, change.at);
    }
    bySock_.erase(change.sock);
    return;
  }
  if (!t->published || passing(to)) return;
  std::string old = t->socket.state;
  std::string now = tcpStateText(to);
  if (old == now) return;
  t->socket.state = now;
  believe(t->socket, change.at);
  core::Event e = event(core::kEventSocketStateChanged, *t, change.at);
  e.oldState = old;
  e.newState = now;
  out.push_back(std::move(e));
}

void SocketEventTracker::applyUdp(const KernelSocketChange& change, std::vector<core::Event>& out) {
  if (change.kind == KernelSocketChange::Kind::udpBound) {
    // bind() runs in the binding process's context. Held until a connect, a release or
    // kUdpHold says what it is.
    Tracked& slot = bySock_[change.sock];
    slot = Tracked{socketOf(change, change.pid, change.comm), false, false, change.at};
    if (view_.contains(slot.socket.fingerprint())) {
      slot.published = slot.seenByCapture = true;  // a capture listed it already
      return;
    }
    udpHeld_.emplace_back(change.at, change.sock);
    return;
  }
  if (change.kind == KernelSocketChange::Kind::udpReleasedUnbound) {
    applyUnboundRelease(change, out);
    return;
  }
  auto it = bySock_.find(change.sock);
  if (it == bySock_.end()) return;  // bound before the events began, or by connect: the next capture says
  Tracked& t = it->second;
  if (change.kind == KernelSocketChange::Kind::udpConnecting) {
    SocketRow row = change.row;
    row.connected = true;
    core::Socket probe = socketFromRow(row, {}, "");
    core::Socket connected = t.socket;
    connected.remoteAddr = probe.remoteAddr;
    connected.remotePort = probe.remotePort;
    connected.state = probe.state;
    if (connected.fingerprint() == t.socket.fingerprint()) return;
    if (t.published && view_.contains(t.socket.fingerprint())) {
      // Told as bound a while ago: that endpoint is gone, a connected one is there.
      out.push_back(event(core::kEventSocketClosed, t, change.at));
      forget(t.socket, change.at);
    }
    t.socket = std::move(connected);
    t.published = true;
    if (view_.contains(t.socket.fingerprint())) {
      t.seenByCapture = true;
      return;
    }
    believe(t.socket, change.at);
    out.push_back(event(core::kEventSocketOpened, t, change.at));
    return;
  }
  if (!t.published) {
    // Bound and released within the hold: both are told.
    out.push_back(event(core::kEventSocketOpened, t, t.since));
    out.push_back(event(core::kEventSocketClosed, t, change.at));
  } else if (view_.contains(t.socket.fingerprint())) {
    out.push_back(event(core::kEventSocketClosed, t, change.at));
    forget(t.socket, change.at);
  }
  bySock_.erase(it);
}

void SocketEventTracker::applyUnboundRelease(const KernelSocketChange& change, std::vector<core::Event>& out) {
  // Bound by its first send or connect, which no hook tells: this release is the first the
  // events hear of it. A capture that listed it has told its opening already.
  if (Tracked* listed = adoptFromView(change)) {
    if (view_.contains(listed->socket.fingerprint())) {
      out.push_back(event(core::kEventSocketClosed, *listed, change.at));
      forget(listed->socket, change.at);
    }
    bySock_.erase(change.sock);
    return;
  }
  // Lived between two captures: owned by the task that made it, wherever it was released.
  Tracked t{socketOf(change, change.pid, change.comm), true, false, change.since};
  const base::Time opened = change.since != base::Time{} ? change.since : change.at;
  out.push_back(event(core::kEventSocketOpened, t, opened));
  out.push_back(event(core::kEventSocketClosed, t, change.at));
}

void SocketEventTracker::flush(base::Time now, std::vector<core::Event>& out) {
  while (!udpHeld_.empty() && now - udpHeld_.front().first >= kUdpHold) {
    auto [since, sock] = udpHeld_.front();
    udpHeld_.pop_front();
    auto it = bySock_.find(sock);
    if (it == bySock_.end() || it->second.published || it->second.since != since) continue;
    Tracked& t = it->second;
    t.published = true;
    if (view_.contains(t.socket.fingerprint())) {
      t.seenByCapture = true;
      continue;
    }
    believe(t.socket, t.since);
    out.push_back(event(core::kEventSocketOpened, t, t.since));
  }
}

void SocketEventTracker::rememberTimeWait(const core::Socket& s, base::Time at) {
  std::string ends = socketEnds(s);
  timeWait_[ends] = TimeWaitOwner{s.pid, s.processName, s.exePath, at};
  timeWaitOrder_.emplace_back(at, std::move(ends));
  while (timeWait_.size() > kTimeWaitLimit && !timeWaitOrder_.empty()) {
    auto& [when, key] = timeWaitOrder_.front();
    auto found = timeWait_.find(key);
    if (found != timeWait_.end() && found->second.closedAt == when) timeWait_.erase(found);
    timeWaitOrder_.pop_front();
  }
}

std::vector<core::Event> SocketEventTracker::reconcile(core::Snapshot& capture) {
  const base::Time start = capture.metrics.startedAt != base::Time{} ? capture.metrics.startedAt : capture.capturedAt;
  while (!timeWaitOrder_.empty() && start - timeWaitOrder_.front().first > kTimeWaitMemory) {
    auto& [when, key] = timeWaitOrder_.front();
    auto found = timeWait_.find(key);
    if (found != timeWait_.end() && found->second.closedAt == when) timeWait_.erase(found);
    timeWaitOrder_.pop_front();
  }

  std::vector<core::Socket> after;
  after.reserve(capture.sockets.size());
  std::unordered_map<std::string, size_t> listedAt;
  for (auto& row : capture.sockets) {
    if (row.protocol == "tcp" && row.pid == 0 && row.state == "TIME_WAIT") {
      auto owner = timeWait_.find(socketEnds(row));
      if (owner != timeWait_.end()) {
        // Its closing was told with its owner; the row is not news.
        row.pid = owner->second.pid;
        row.processName = owner->second.processName;
        row.exePath = owner->second.exePath;
        continue;
      }
    }
    std::string fp = row.fingerprint();
    auto closed = closedAt_.find(fp);
    if (closed != closedAt_.end() && closed->second >= start) continue;  // closed since the capture began
    auto known = view_.find(fp);
    if (known != view_.end() && known->second.changedAt >= start) continue;  // changed since: below
    listedAt[fp] = after.size();
    after.push_back(row);
  }
  std::vector<core::Socket> before;
  before.reserve(view_.size());
  for (const auto& [fp, b] : view_) {
    before.push_back(b.socket);
    if (b.changedAt >= start) after.push_back(b.socket);
  }
  std::vector<core::Event> events = core::diff(listed(std::move(before), start), listed(after, capture.capturedAt));

  std::unordered_map<std::string, base::Time> newer;
  for (const auto& [fp, b] : view_) {
    if (b.changedAt >= start) newer[fp] = b.changedAt;
  }
  view_.clear();
  byEnds_.clear();
  for (const auto& s : after) {
    auto n = newer.find(s.fingerprint());
    believe(s, n == newer.end() ? base::Time{} : n->second);
  }
  closedAt_.clear();
  for (auto it = bySock_.begin(); it != bySock_.end();) {
    Tracked& t = it->second;
    if (!t.published && t.socket.protocol == "udp" && view_.contains(t.socket.fingerprint())) {
      // A bind still held that this capture listed: the capture told it.
      t.published = t.seenByCapture = true;
    }
    if (!t.published) {
      it = start - t.since > kPendingConnectLimit ? bySock_.erase(it) : std::next(it);
      continue;
    }
    std::string fp = t.socket.fingerprint();
    auto now = view_.find(fp);
    if (now == view_.end()) {
      it = bySock_.erase(it);  // the capture says it is gone
      continue;
    }
    t.socket.state = now->second.socket.state;  // as told last, a passing state a capture found included
    if (listedAt.contains(fp)) t.seenByCapture = true;
    ++it;
  }
  return events;
}

}  // namespace ostrel::collector
