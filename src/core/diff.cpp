#include "core/diff.h"

#include <algorithm>
#include <unordered_map>

namespace ostrel::core {

namespace {

// Fingerprint to socket; of duplicates the last one in the list wins.
std::unordered_map<std::string, const Socket*> indexByFingerprint(const std::vector<Socket>& sockets) {
  std::unordered_map<std::string, const Socket*> index;
  index.reserve(sockets.size());
  for (const auto& s : sockets) index.insert_or_assign(s.Fingerprint(), &s);
  return index;
}

}  // namespace

std::vector<Event> Diff(const Snapshot& previous, const Snapshot& next) {
  auto before = indexByFingerprint(previous.Sockets);
  auto after = indexByFingerprint(next.Sockets);
  std::vector<Event> events;
  auto add = [&](const char* type, const std::string& fp, const Socket& s) -> Event& {
    Event& e = events.emplace_back();
    e.Type = type;
    e.At = next.CapturedAt;
    e.Socket = s;
    e.Fingerprint = fp;
    return e;
  };
  for (const auto& [fp, sock] : after) {
    auto it = before.find(fp);
    if (it == before.end()) {
      add(kEventSocketOpened, fp, *sock);
    } else if (it->second->State != sock->State) {
      Event& e = add(kEventSocketStateChanged, fp, *sock);
      e.OldState = it->second->State;
      e.NewState = sock->State;
    }
  }
  for (const auto& [fp, sock] : before) {
    if (!after.contains(fp)) add(kEventSocketClosed, fp, *sock);
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.Fingerprint < b.Fingerprint;
  });
  return events;
}

}  // namespace ostrel::core
