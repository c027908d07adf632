// The kernel's changes and the captures as one account: who owns what, what a capture
// adds, and what it must not say again.

#include "collector/event_tracker.h"

#include <gtest/gtest.h>

#include "core/diff.h"

namespace ostrel::collector {
namespace {

using namespace std::chrono_literals;

// Processes that cannot be looked up: names come from the kernel's task names.
class NoProcesses final : public ProcessQueries {
 public:
  std::optional<Handle> openLimited(int64_t) override { return std::nullopt; }
  std::optional<std::string> imagePath(Handle) override { return std::nullopt; }
  void close(Handle) override {}
  bool probe(int64_t) override { return false; }
};

const base::Time kStart = base::Time(std::chrono::seconds(1'800'000'000));

KernelSocketChange tcp(uint64_t sock, TcpState from, TcpState to, int localPort, int remotePort, int64_t pid,
                       base::Time at) {
  KernelSocketChange c;
  c.kind = KernelSocketChange::Kind::tcpState;
  c.sock = sock;
  c.at = at;
  c.row.protocol = Protocol::tcp;
  c.row.localAddr = {127, 0, 0, 1};
  c.row.remoteAddr = remotePort != 0 ? std::array<uint8_t, 16>{127, 0, 0, 1} : std::array<uint8_t, 16>{};
  c.row.localPort = static_cast<uint16_t>(localPort);
  c.row.remotePort = static_cast<uint16_t>(remotePort);
  c.row.state = to;
  c.oldState = from;
  c.pid = pid;
  c.comm = "pid" + std::to_string(pid);
  return c;
}

core::Snapshot capture(std::vector<core::Socket> sockets, base::Time startedAt) {
  core::Snapshot s;
  s.metrics.startedAt = startedAt;
  s.capturedAt = startedAt + 10ms;
  s.sockets = std::move(sockets);
  return s;
}

struct Fixture {
  NoProcesses processes;
  ProcessMetadataCache cache;
  SocketEventTracker tracker{processes, cache, [](uint32_t) { return std::string(); }};
  std::vector<core::Event> events;
  void apply(const KernelSocketChange& c) { tracker.apply(c, events); }
};

std::vector<std::string> summary(const std::vector<core::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.type + " " + e.fingerprint + " " + e.socket.processName + (e.betweenCaptures ? " between" : ""));
  }
  return out;
}

TEST(SocketEventTracker, OwnersOfConnectingAcceptedAndClosedSockets) {
  Fixture f;
  f.tracker.reset(capture({}, kStart));
  auto at = kStart + 1s;
  f.apply(tcp(1, TcpState::closed, TcpState::listening, 8080, 0, 10, at));
  f.apply(tcp(2, TcpState::closed, TcpState::synSent, 0, 8080, 20, at));               // connect: no port yet
  f.apply(tcp(2, TcpState::synSent, TcpState::established, 50000, 8080, 0, at));       // in softirq: task 0
  f.apply(tcp(3, TcpState::listening, TcpState::synReceived, 8080, 50000, 0, at));     // the child, unseen so far
  f.apply(tcp(3, TcpState::synReceived, TcpState::established, 8080, 50000, 99, at));  // any task: the listener's
  f.apply(tcp(3, TcpState::established, TcpState::closed, 8080, 50000, 0, at));        // reset
  f.apply(tcp(9, TcpState::closed, TcpState::synSent, 0, 9, 30, at));
  f.apply(tcp(9, TcpState::synSent, TcpState::closed, 50001, 9, 0, at));  // refused
  EXPECT_EQ(summary(f.events), (std::vector<std::string>{
                                   "socket_opened tcp|127.0.0.1|8080|0.0.0.0|0|10 pid10 between",
                                   "socket_opened tcp|127.0.0.1|50000|127.0.0.1|8080|20 pid20 between",
                                   "socket_opened tcp|127.0.0.1|8080|127.0.0.1|50000|10 pid10 between",
                                   "socket_closed tcp|127.0.0.1|8080|127.0.0.1|50000|10 pid10 between",
                                   "socket_opened tcp|127.0.0.1|50001|127.0.0.1|9|30 pid30 between",
                                   "socket_closed tcp|127.0.0.1|50001|127.0.0.1|9|30 pid30 between",
                               }));
}

TEST(SocketEventTracker, CaptureKeepsWhatTheEventsKnewAndAddsWhatTheyMissed) {
  Fixture f;
  core::Socket old{"tcp", "127.0.0.1", 22, "0.0.0.0", 0, "LISTENING", 5, "sshd", "", "loopback"};
  f.tracker.reset(capture({old}, kStart));
  auto at = kStart + 1s;
  f.apply(tcp(2, TcpState::closed, TcpState::synSent, 0, 80, 20, at));
  f.apply(tcp(2, TcpState::synSent, TcpState::established, 40000, 80, 0, at));
  f.apply(tcp(2, TcpState::established, TcpState::finWait1, 40000, 80, 20, at));
  f.apply(tcp(2, TcpState::finWait1, TcpState::finWait2, 40000, 80, 0, at));
  f.apply(tcp(2, TcpState::finWait2, TcpState::closed, 40000, 80, 0, at));  // into TIME_WAIT
  f.events.clear();

  // The capture began before a listener's change came: that listener stands. It lists
  // the closed connection as TIME_WAIT without an owner, and a socket no change told.
  auto captureStart = at + 1s;
  f.apply(tcp(4, TcpState::closed, TcpState::listening, 9090, 0, 40, captureStart + 5ms));
  core::Socket timeWait{"tcp", "127.0.0.1", 40000, "127.0.0.1", 80, "TIME_WAIT", 0, "", "", "loopback"};
  core::Socket missed{"udp", "0.0.0.0", 5353, "", 0, "LISTENING", 7, "avahi", "", "all_interfaces"};
  auto snap = capture({old, timeWait, missed}, captureStart);
  auto shown = f.tracker.reconcile(snap);
  EXPECT_EQ(summary(shown), (std::vector<std::string>{"socket_opened udp|0.0.0.0|5353||0|7 avahi"}));
  EXPECT_EQ(snap.sockets[1].pid, 20);
  EXPECT_EQ(snap.sockets[1].processName, "pid20");

  // The next capture lists all as they are: nothing new, the TIME_WAIT row included.
  core::Socket listener{"tcp", "127.0.0.1", 9090, "0.0.0.0", 0, "LISTENING", 40, "pid40", "", "loopback"};
  auto next = capture({old, timeWait, missed, listener}, captureStart + 2s);
  EXPECT_TRUE(f.tracker.reconcile(next).empty());
  // Once gone from the captures, the listener the events told of is closed.
  auto last = capture({old, missed}, captureStart + 4s);
  EXPECT_EQ(summary(f.tracker.reconcile(last)),
            (std::vector<std::string>{"socket_closed tcp|127.0.0.1|9090|0.0.0.0|0|40 pid40"}));
}

}  // namespace
}  // namespace ostrel::collector
