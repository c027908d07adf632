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
  // Every lookup fails, so owners are named only from the change's task name, "pidN".
  bool probe(int64_t) override { return false; }
};

// A fixed start, so every capture and change time is an exact offset from it.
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
  // This task name is the "pidN" that appears as the process name in the expectations.
  c.comm = "pid" + std::to_string(pid);
  return c;
}

// The local address stays all zero, shown as 0.0.0.0. Without a remote port the remote address is
// left unset, which fingerprints show as an empty field ("||0").
KernelSocketChange udp(KernelSocketChange::Kind kind, uint64_t sock, int localPort, int remotePort, int64_t pid,
                       base::Time at) {
  KernelSocketChange c;
  c.kind = kind;
  c.sock = sock;
  c.at = at;
  c.row.protocol = Protocol::udp;
  c.row.localPort = static_cast<uint16_t>(localPort);
  if (remotePort != 0) c.row.remoteAddr = {127, 0, 0, 53};
  c.row.remotePort = static_cast<uint16_t>(remotePort);
  c.pid = pid;
  c.comm = "pid" + std::to_string(pid);
  return c;
}

core::Snapshot capture(std::vector<core::Socket> sockets, base::Time startedAt) {
  core::Snapshot s;
  s.metrics.startedAt = startedAt;
  // The tracker has both times, startedAt and, 10 ms later, capturedAt; the listener added 5 ms
  // after a capture's start below stands although that capture does not list it.
  s.capturedAt = startedAt + 10ms;
  s.sockets = std::move(sockets);
  return s;
}

struct Fixture {
  NoProcesses processes;
  ProcessMetadataCache cache;
  // The function given for a uint32 returns an empty string in every test.
  SocketEventTracker tracker{processes, cache, [](uint32_t) { return std::string(); }};
  std::vector<core::Event> events;
  // Events from kernel changes are appended to events, which each test reads and clears itself.
  void apply(const KernelSocketChange& c) { tracker.apply(c, events); }
};

std::vector<std::string> summary(const std::vector<core::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // " between" marks events from kernel changes; events that reconcile returns carry no mark
    // here.
    out.push_back(e.type + " " + e.fingerprint + " " + e.socket.processName + (e.betweenCaptures ? " between" : ""));
  }
  return out;
}

TEST(SocketEventTracker, OwnersOfConnectingAcceptedAndClosedSockets) {
  Fixture f;
  // An empty capture is the starting account, so every socket below is new.
  f.tracker.reset(capture({}, kStart));
  auto at = kStart + 1s;
  f.apply(tcp(1, TcpState::closed, TcpState::listening, 8080, 0, 10, at));
  // Before the handshake there is no local port yet, so the opening is told only at ESTABLISHED,
  // with port 50000, and is still owned by pid 20.
  f.apply(tcp(2, TcpState::closed, TcpState::synSent, 0, 8080, 20, at));               // connect: no port yet
  f.apply(tcp(2, TcpState::synSent, TcpState::established, 50000, 8080, 0, at));       // in softirq: task 0
  // The accepted child is first seen mid-handshake with no task. Whatever task completes it (99
  // here), it is owned by the listener, pid 10.
  f.apply(tcp(3, TcpState::listening, TcpState::synReceived, 8080, 50000, 0, at));     // the child, unseen so far
  f.apply(tcp(3, TcpState::synReceived, TcpState::established, 8080, 50000, 99, at));  // any task: the listener's
  f.apply(tcp(3, TcpState::established, TcpState::closed, 8080, 50000, 0, at));        // reset
  f.apply(tcp(9, TcpState::closed, TcpState::synSent, 0, 9, 30, at));
  // A refused connect is still told twice, opened and then closed, both owned by pid 30.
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

// A short connection passes through a dozen states on both its ends; it is told as
// opened and closed. A passing state is told only when a capture still finds it.
TEST(SocketEventTracker, PassingStatesAreToldOnlyWhenACaptureFindsThem) {
  Fixture f;
  f.tracker.reset(capture({}, kStart));
  auto at = kStart + 1s;
  f.apply(tcp(1, TcpState::closed, TcpState::listening, 8080, 0, 10, at));
  f.apply(tcp(2, TcpState::closed, TcpState::synSent, 0, 8080, 20, at));
  f.apply(tcp(2, TcpState::synSent, TcpState::established, 50000, 8080, 0, at));
  f.apply(tcp(3, TcpState::listening, TcpState::synReceived, 8080, 50000, 0, at));
  f.apply(tcp(3, TcpState::synReceived, TcpState::established, 8080, 50000, 0, at));
  // The FIN states on both ends are not told as state changes, only the final closes are.
  f.apply(tcp(2, TcpState::established, TcpState::finWait1, 50000, 8080, 20, at));
  f.apply(tcp(3, TcpState::established, TcpState::closeWait, 8080, 50000, 0, at));
  f.apply(tcp(2, TcpState::finWait1, TcpState::finWait2, 50000, 8080, 0, at));
  f.apply(tcp(3, TcpState::closeWait, TcpState::lastAck, 8080, 50000, 10, at));
  f.apply(tcp(3, TcpState::lastAck, TcpState::closed, 8080, 50000, 0, at));
  f.apply(tcp(2, TcpState::finWait2, TcpState::closed, 50000, 8080, 0, at));  // into TIME_WAIT
  // Another connection whose program never closes its end: CLOSE_WAIT at the capture.
  f.apply(tcp(5, TcpState::listening, TcpState::synReceived, 8080, 50001, 0, at));
  // Connection 5 stays in CLOSE_WAIT; between captures it is told only as opened.
  f.apply(tcp(5, TcpState::synReceived, TcpState::established, 8080, 50001, 0, at));
  f.apply(tcp(5, TcpState::established, TcpState::closeWait, 8080, 50001, 0, at));
  EXPECT_EQ(summary(f.events), (std::vector<std::string>{
                                   "socket_opened tcp|127.0.0.1|8080|0.0.0.0|0|10 pid10 between",
                                   "socket_opened tcp|127.0.0.1|50000|127.0.0.1|8080|20 pid20 between",
                                   "socket_opened tcp|127.0.0.1|8080|127.0.0.1|50000|10 pid10 between",
                                   "socket_closed tcp|127.0.0.1|8080|127.0.0.1|50000|10 pid10 between",
                                   "socket_closed tcp|127.0.0.1|50000|127.0.0.1|8080|20 pid20 between",
                                   "socket_opened tcp|127.0.0.1|8080|127.0.0.1|50001|10 pid10 between",
                               }));
  // Each event carries the last told state: the listener LISTENING, every connection ESTABLISHED,
  // even when it is closed.
  for (const auto& e : f.events)
    EXPECT_EQ(e.socket.state, e.socket.localPort == 8080 && e.socket.remotePort == 0 ? "LISTENING" : "ESTABLISHED");
  f.events.clear();

  core::Socket listener{"tcp", "127.0.0.1", 8080, "0.0.0.0", 0, "LISTENING", 10, "pid10", "", "loopback"};
  core::Socket held{"tcp", "127.0.0.1", 8080, "127.0.0.1", 50001, "CLOSE_WAIT", 10, "pid10", "", "loopback"};
  auto snap = capture({listener, held}, at + 1s);
  // The capture finds connection 5 in CLOSE_WAIT, so reconcile returns that passing state, while
  // the listener it already knew gives nothing.
  auto shown = f.tracker.reconcile(snap);
  ASSERT_EQ(summary(shown),
            (std::vector<std::string>{"socket_state_changed tcp|127.0.0.1|8080|127.0.0.1|50001|10 pid10"}));
  EXPECT_EQ(shown[0].oldState, "ESTABLISHED");
  EXPECT_EQ(shown[0].newState, "CLOSE_WAIT");
  // Its close comes without the between mark and carries CLOSE_WAIT, the state the capture told.
  f.apply(tcp(5, TcpState::closeWait, TcpState::lastAck, 8080, 50001, 10, at + 2s));
  f.apply(tcp(5, TcpState::lastAck, TcpState::closed, 8080, 50001, 0, at + 2s));
  ASSERT_EQ(summary(f.events), (std::vector<std::string>{"socket_closed tcp|127.0.0.1|8080|127.0.0.1|50001|10 pid10"}));
  EXPECT_EQ(f.events[0].socket.state, "CLOSE_WAIT");
}

TEST(SocketEventTracker, CaptureKeepsWhatTheEventsKnewAndAddsWhatTheyMissed) {
  Fixture f;
  core::Socket old{"tcp", "127.0.0.1", 22, "0.0.0.0", 0, "LISTENING", 5, "sshd", "", "loopback"};
  // sshd is already known from the starting capture, so listing it again is not news.
  f.tracker.reset(capture({old}, kStart));
  auto at = kStart + 1s;
  f.apply(tcp(2, TcpState::closed, TcpState::synSent, 0, 80, 20, at));
  f.apply(tcp(2, TcpState::synSent, TcpState::established, 40000, 80, 0, at));
  f.apply(tcp(2, TcpState::established, TcpState::finWait1, 40000, 80, 20, at));
  f.apply(tcp(2, TcpState::finWait1, TcpState::finWait2, 40000, 80, 0, at));
  f.apply(tcp(2, TcpState::finWait2, TcpState::closed, 40000, 80, 0, at));  // into TIME_WAIT
  // The connection was opened and closed between captures; clearing leaves only what the capture
  // adds.
  f.events.clear();

  // The capture began before a listener's change came: that listener stands. It lists
  // the closed connection as TIME_WAIT without an owner, and a socket no change told.
  auto captureStart = at + 1s;
  // Stamped 5 ms after the capture began, so the capture's silence about port 9090 does not close
  // it.
  f.apply(tcp(4, TcpState::closed, TcpState::listening, 9090, 0, 40, captureStart + 5ms));
  core::Socket timeWait{"tcp", "127.0.0.1", 40000, "127.0.0.1", 80, "TIME_WAIT", 0, "", "", "loopback"};
  core::Socket missed{"udp", "0.0.0.0", 5353, "", 0, "LISTENING", 7, "avahi", "", "all_interfaces"};
  auto snap = capture({old, timeWait, missed}, captureStart);
  auto shown = f.tracker.reconcile(snap);
  EXPECT_EQ(summary(shown), (std::vector<std::string>{"socket_opened udp|0.0.0.0|5353||0|7 avahi"}));
  // reconcile writes into the snapshot: the ownerless TIME_WAIT row gets pid 20 and its name from
  // the events.
  EXPECT_EQ(snap.sockets[1].pid, 20);
  EXPECT_EQ(snap.sockets[1].processName, "pid20");

  // The next capture lists all as they are: nothing new, the TIME_WAIT row included.
  core::Socket listener{"tcp", "127.0.0.1", 9090, "0.0.0.0", 0, "LISTENING", 40, "pid40", "", "loopback"};
  // The listener now appears in a capture, and the TIME_WAIT row gives no event.
  auto next = capture({old, timeWait, missed, listener}, captureStart + 2s);
  EXPECT_TRUE(f.tracker.reconcile(next).empty());
  // Once gone from the captures, the listener the events told of is closed.
  auto last = capture({old, missed}, captureStart + 4s);
  // Absent from a capture that began after its change, the listener is told as closed, with no
  // between mark.
  EXPECT_EQ(summary(f.tracker.reconcile(last)),
            (std::vector<std::string>{"socket_closed tcp|127.0.0.1|9090|0.0.0.0|0|40 pid40"}));
}

// A UDP bind is held a moment: a bind and a connect at once are one client socket, a
// bind alone is a listener, and one released within the hold is still told.
TEST(SocketEventTracker, UdpBindsAreToldAsWhatTheyTurnOutToBe) {
  using Kind = KernelSocketChange::Kind;
  // The tracker's own hold length, so the cases follow it if it changes.
  const auto hold = SocketEventTracker::kUdpHold;
  struct Case {
    const char* name;
    std::vector<KernelSocketChange> changes;
    std::vector<std::string> before, after;  // before the hold is over, after it
  };
  const auto at = kStart + 1s;
  // The cases are applied in two phases, before and after the hold runs out, each checked against
  // its own list.
  const Case cases[] = {
      {"bound and connected: a client",
       {udp(Kind::udpBound, 1, 40000, 0, 7, at), udp(Kind::udpConnecting, 1, 0, 53, 7, at)},
       {"socket_opened udp|0.0.0.0|40000|127.0.0.53|53|7 pid7 between"},
       {}},
      {"bound alone: a listener once the hold is over",
       {udp(Kind::udpBound, 1, 5353, 0, 7, at)},
       {},
       {"socket_opened udp|0.0.0.0|5353||0|7 pid7 between"}},
      {"bound and released within the hold",
       {udp(Kind::udpBound, 1, 5353, 0, 7, at), udp(Kind::udpReleased, 1, 0, 0, 7, at + 5ms)},
       {"socket_opened udp|0.0.0.0|5353||0|7 pid7 between", "socket_closed udp|0.0.0.0|5353||0|7 pid7 between"},
       {}},
      {"bound by its first send and released: both told, owned by its creator",
       {udp(Kind::udpReleasedUnbound, 1, 40001, 0, 7, at + 5ms)},
       {"socket_opened udp|0.0.0.0|40001||0|7 pid7 between", "socket_closed udp|0.0.0.0|40001||0|7 pid7 between"},
       {}},
      {"bound, told, then connected: the listener closes and a client opens",
       {udp(Kind::udpBound, 1, 5353, 0, 7, at), udp(Kind::udpConnecting, 1, 0, 53, 7, at + 2 * hold)},
       {},
       {"socket_opened udp|0.0.0.0|5353||0|7 pid7 between", "socket_closed udp|0.0.0.0|5353||0|7 pid7 between",
        "socket_opened udp|0.0.0.0|5353|127.0.0.53|53|7 pid7 between"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tracker.reset(capture({}, kStart));
    for (const auto& change : c.changes) {
      // Changes inside the hold go first; then flushing 1 ms before the hold ends shows what was
      // told without waiting.
      if (change.at < at + hold) f.apply(change);
    }
    f.tracker.flush(at + hold - 1ms, f.events);
    EXPECT_EQ(summary(f.events), c.before);
    f.events.clear();
    // Flushing exactly at the end of the hold releases what was held; this and the later changes
    // make up the after list.
    f.tracker.flush(at + hold, f.events);
    for (const auto& change : c.changes) {
      if (change.at >= at + hold) f.apply(change);
    }
    // Three holds on, anything held by the late connect in the last case has also ended.
    f.tracker.flush(at + 3 * hold, f.events);
    EXPECT_EQ(summary(f.events), c.after);
    // Nothing may be left held after any case.
    EXPECT_FALSE(f.tracker.holding());
  }

  // A capture that lists a held bind tells it; the hold's end then tells nothing more.
  Fixture f;
  f.tracker.reset(capture({}, kStart));
  f.apply(udp(Kind::udpBound, 1, 5353, 0, 7, at));
  core::Socket bound{"udp", "0.0.0.0", 5353, "", 0, "LISTENING", 7, "pid7", "", "all_interfaces"};
  // The capture lists the held bind 1 ms in, so reconcile tells it without the between mark and
  // the later flush has nothing left.
  auto snap = capture({bound}, at + 1ms);
  EXPECT_EQ(summary(f.tracker.reconcile(snap)), (std::vector<std::string>{"socket_opened udp|0.0.0.0|5353||0|7 pid7"}));
  f.tracker.flush(at + 3 * hold, f.events);
  EXPECT_TRUE(f.events.empty());

  // One its first send bound that a capture listed: only its close is news.
  Fixture listed;
  core::Socket sending{"udp", "0.0.0.0", 40001, "", 0, "LISTENING", 7, "pid7", "", "all_interfaces"};
  // The socket is already listed by the starting capture.
  listed.tracker.reset(capture({sending}, kStart));
  // A different socket key with the same row still matches the listed socket, so only its close is
  // told.
  listed.apply(udp(Kind::udpReleasedUnbound, 2, 40001, 0, 7, at));
  EXPECT_EQ(summary(listed.events), (std::vector<std::string>{"socket_closed udp|0.0.0.0|40001||0|7 pid7"}));
}

}  // namespace
}  // namespace ostrel::collector
