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
      : protocol(s.Protocol),
        localAddr(s.LocalAddr),
        remoteAddr(s.RemoteAddr),
        localPort(s.LocalPort),
        remotePort(s.RemotePort),
        pid(s.PID) {}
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

}  // namespace

std::vector<Event> Diff(const Snapshot& previous, const Snapshot& next) {
  Index before = indexByIdentity(previous.Sockets);
  Index after = indexByIdentity(next.Sockets);
  std::vector<Event> events;
  auto add = [&](const char* type, const Socket& s) -> Event& {
    Event& e = events.emplace_back();
    e.Type = type;
    e.At = next.CapturedAt;
    e.Socket = s;
    e.Fingerprint = s.Fingerprint();
    return e;
  };
  for (const auto& [key, sock] : after) {
    auto it = before.find(key);
    if (it == before.end()) {
      add(kEventSocketOpened, *sock);
    } else if (it->second->State != sock->State) {
      Event& e = add(kEventSocketStateChanged, *sock);
      e.OldState = it->second->State;
      e.NewState = sock->State;
    }
  }
  for (const auto& [key, sock] : before) {
    if (!after.contains(key)) add(kEventSocketClosed, *sock);
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.Fingerprint < b.Fingerprint;
  });
  return events;
}

}  // namespace ostrel::core
