#pragma once
// The kernel's socket changes and the captures as one account of the machine. Kernel
// changes become events as they happen; a capture then corrects what they got wrong or
// never told (a lost change, a socket opened before the events began), and is the
// account from then on. Used by one thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector/process.h"
#include "collector/socket_events.h"
#include "core/types.h"

namespace ostrel::collector {

class SocketEventTracker {
 public:
  // The kernel keeps a connection closed by FIN as a TIME_WAIT entry for 60 s; captures
  // list it without an owner. Its owner, as the events knew it, is kept a little longer.
  static constexpr auto kTimeWaitMemory = std::chrono::seconds(75);
  // At most this many such owners are kept (a flood of short connections); the oldest go.
  static constexpr size_t kTimeWaitLimit = 100'000;
  // A connect that has not reached a reply yet is forgotten after this long.
  static constexpr auto kPendingConnectLimit = std::chrono::minutes(2);

  // A UDP bind is held this long before it is told: a program that binds and connects
  // at once (a resolver on a random port) is then told as the client it is, not as a
  // listener on every address for the moment between the two calls.
  static constexpr auto kUdpHold = std::chrono::milliseconds(20);

  using DeviceNames = std::function<std::string(uint32_t)>;
  SocketEventTracker(ProcessQueries& processes, ProcessMetadataCache& cache, DeviceNames deviceNames);

  // Starts the account from a capture.
  void reset(const core::Snapshot& capture);
  // The events of one kernel change, appended to out (none, one, or an opened and a
  // closed for a connect that failed before any event could show it).
  void apply(const KernelSocketChange& change, std::vector<core::Event>& out);
  // A new capture: the TIME_WAIT rows of connections the events saw closed get the owner
  // the events knew, and the events returned are what the capture shows that the kernel's
  // changes did not. Changes made after the capture began stand over its rows.
  std::vector<core::Event> reconcile(core::Snapshot& capture);
  // Tells the UDP binds held since kUdpHold before now; holding() says some wait.
  void flush(base::Time now, std::vector<core::Event>& out);
  bool holding() const { return !udpHeld_.empty(); }

  size_t trackedSockets() const { return bySock_.size(); }
  size_t rememberedTimeWaits() const { return timeWait_.size(); }

 private:
  struct Tracked {
    core::Socket socket;
    bool published = false;      // its opening is known (told, or seen by a capture)
    bool seenByCapture = false;  // a capture listed it
    base::Time since{};
  };
  struct Believed {
    core::Socket socket;
    base::Time changedAt{};  // by a kernel change; zero when a capture last said so
  };
  struct TimeWaitOwner {
    int64_t pid = 0;
    std::string processName;
    std::string exePath;
    base::Time closedAt{};
  };

  core::Socket socketOf(const KernelSocketChange& change, int64_t pid, const std::string& comm);
  Tracked* adoptFromView(const KernelSocketChange& change);
  const core::Socket* listenerFor(const core::Socket& accepted) const;
  void believe(const core::Socket& s, base::Time at);
  void forget(const core::Socket& s, base::Time at);
  core::Event event(const char* type, const Tracked& t, base::Time at) const;
  void applyTcp(const KernelSocketChange& change, std::vector<core::Event>& out);
  void applyUdp(const KernelSocketChange& change, std::vector<core::Event>& out);
  void applyUnboundRelease(const KernelSocketChange& change, std::vector<core::Event>& out);
  void rememberTimeWait(const core::Socket& s, base::Time at);

  ProcessQueries& processes_;
  ProcessMetadataCache& cache_;
  DeviceNames deviceNames_;
  std::unordered_map<uint64_t, Tracked> bySock_;             // by the kernel's socket identity
  std::unordered_map<std::string, Believed> view_;           // what is open now, by fingerprint
  std::unordered_map<std::string, std::string> byEnds_;      // ends (no owner) → fingerprint
  std::unordered_map<std::string, base::Time> closedAt_;     // closed by a change since the last capture
  std::unordered_map<std::string, TimeWaitOwner> timeWait_;  // by ends
  std::deque<std::pair<base::Time, std::string>> timeWaitOrder_;
  std::deque<std::pair<base::Time, uint64_t>> udpHeld_;  // binds not told yet, oldest first
};

// A socket's ends without its owner: protocol, both addresses and ports, device.
std::string socketEnds(const core::Socket& s);

}  // namespace ostrel::collector
