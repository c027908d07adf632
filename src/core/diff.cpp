#include "core/diff.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace ostrel::core {

namespace {

// The fields of a socket's fingerprint, viewed in place: the sampler diffs thousands of
// sockets every tick, and only the few that changed need their fingerprint as text.
struct Identity {
  std::string_view protocol, localAddr, remoteAddr;
  int64_t localPort, remotePort, pid;

  explicit Identity(const Socket& s)
      : protocol(s.protocol),
        localAddr(s.localAddr),
        remoteAddr(s.remoteAddr),
        localPort(s.localPort),
        remotePort(s.remotePort),
        pid(s.pid) {}
  bool operator==(const Identity&) const = default;
};

struct IdentityHash {
  size_t operator()(const Identity& k) const noexcept {
    size_t h = std::hash<std::string_view>{}(k.localAddr);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(k.remoteAddr));
    mix(std::hash<std::string_view>{}(k.protocol));
    mix(std::hash<int64_t>{}(k.localPort));
    mix(std::hash<int64_t>{}(k.remotePort));
    mix(std::hash<int64_t>{}(k.pid));
    return h;
  }
};

using Index = std::unordered_map<Identity, const Socket*, IdentityHash>;

// Identity to socket; of duplicates the last one in the list wins.
Index indexByIdentity(const std::vector<Socket>& sockets) {
  Index index;
  index.reserve(sockets.size());
  for (const auto& s : sockets) index.insert_or_assign(Identity(s), &s);
  return index;
}

class EventList {
 public:
  explicit EventList(base::Time at) : at_(at) {}
  void opened(const Socket& s) { add(kEventSocketOpened, s); }
  void closed(const Socket& s) { add(kEventSocketClosed, s); }
  void compare(const Socket& before, const Socket& after) {
    if (before.state == after.state) return;
    Event& e = add(kEventSocketStateChanged, after);
    e.oldState = before.state;
    e.newState = after.state;
  }
  std::vector<Event> take() { return std::move(events_); }

 private:
  Event& add(const char* type, const Socket& s) {
    Event& e = events_.emplace_back();
    e.type = type;
    e.at = at_;
    e.socket = s;
    e.fingerprint = s.fingerprint();
    return e;
  }
  base::Time at_;
  std::vector<Event> events_;
};

void diffByIndex(const std::vector<Socket>& previous, const std::vector<Socket>& next, EventList& events) {
  Index before = indexByIdentity(previous);
  Index after = indexByIdentity(next);
  for (const auto& [key, sock] : after) {
    auto it = before.find(key);
    if (it == before.end()) {
      events.opened(*sock);
    } else {
      events.compare(*it->second, *sock);
    }
  }
  for (const auto& [key, sock] : before) {
    if (!after.contains(key)) events.closed(*sock);
  }
}

// The last socket of the run of equal identities that starts at at, at moved past it;
// nullptr when the socket after the run comes before it, so the list is not in order.
const Socket* lastOfRun(const std::vector<Socket>& sockets, size_t& at) {
  for (;; ++at) {
    if (at + 1 == sockets.size()) return &sockets[at++];
    const int order = compareIdentity(sockets[at], sockets[at + 1]);
    if (order < 0) return &sockets[at++];
    if (order > 0) return nullptr;
  }
}

// Both lists in identity order, as captures are: one pass, no index. False when either
// turns out not to be in order; what was added by then is not the whole change.
bool diffInOrder(const std::vector<Socket>& previous, const std::vector<Socket>& next, EventList& found) {
  size_t i = 0, j = 0;
  while (i < previous.size() || j < next.size()) {
    const int order = i == previous.size() ? 1 : j == next.size() ? -1 : compareIdentity(previous[i], next[j]);
    const Socket* before = order <= 0 ? lastOfRun(previous, i) : nullptr;
    const Socket* after = order >= 0 ? lastOfRun(next, j) : nullptr;
    if ((order <= 0 && before == nullptr) || (order >= 0 && after == nullptr)) return false;
    if (order < 0) {
      found.closed(*before);
    } else if (order > 0) {
      found.opened(*after);
    } else {
      found.compare(*before, *after);
    }
  }
  return true;
}

int compareNumbers(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int compareIdentity(const Socket& a, const Socket& b) {
  if (int c = a.protocol.compare(b.protocol); c != 0) return c;
  if (int c = compareNumbers(a.localPort, b.localPort); c != 0) return c;
  if (int c = a.localAddr.compare(b.localAddr); c != 0) return c;
  if (int c = a.remoteAddr.compare(b.remoteAddr); c != 0) return c;
  if (int c = compareNumbers(a.remotePort, b.remotePort); c != 0) return c;
  return compareNumbers(a.pid, b.pid);
}

std::vector<Event> diff(const Snapshot& previous, const Snapshot& next) {
  EventList list(next.capturedAt);
  if (!diffInOrder(previous.sockets, next.sockets, list)) {
    list = EventList(next.capturedAt);
    diffByIndex(previous.sockets, next.sockets, list);
  }
  std::vector<Event> events = list.take();
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.type != b.type) return a.type < b.type;
    return a.fingerprint < b.fingerprint;
  });
  return events;
}

}  // namespace ostrel::core
