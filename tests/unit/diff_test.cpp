/*
 * Checks that the snapshot diff reports sockets opened, closed and changed in state by
 * fingerprint, while process names and scope are ignored. It also checks that events carry the
 * newer capture's time and the matching socket. A seeded random test compares the two matching
 * paths: the one-pass merge used for identity-ordered captures, and the index used for any other
 * order. The helpers fix every field a case does not vary, which keeps the expected strings short.
 */
#include "core/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ostrel::core {
namespace {

Socket tcp(const char* local, int port, const char* state, int pid, const char* remote = "0.0.0.0", int rport = 0) {
  return Socket{"tcp", local, port, remote, rport, state, pid, "p", "", "loopback"};
}

// Captures are placed at whole seconds after the default time; the cases use 1 and 2 so the second
// one is newer.
Snapshot snap(std::vector<Socket> sockets, int second) {
  Snapshot s;
  s.capturedAt = base::Time{} + std::chrono::seconds(second);
  s.sockets = std::move(sockets);
  return s;
}

// Opened and closed events leave both states empty, so their entries end in a bare ">"; only state
// changes fill it in, e.g. "SYN_SENT>ESTABLISHED".
std::vector<std::string> summary(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type + " " + e.fingerprint + " " + e.oldState + ">" + e.newState);
  return out;
}

TEST(Diff, Cases) {
  Socket listener = tcp("127.0.0.1", 80, "LISTENING", 10);
  Socket conn = tcp("127.0.0.1", 5000, "SYN_SENT", 10, "127.0.0.1", 80);
  Socket connUp = tcp("127.0.0.1", 5000, "ESTABLISHED", 10, "127.0.0.1", 80);
  Socket other = tcp("127.0.0.1", 443, "LISTENING", 11);
  // renamed differs only in name and scope, and must give no event; pidZero changes the pid, which
  // is part of the fingerprint, so it counts as a different socket.
  Socket renamed = listener;
  renamed.processName = "renamed";
  renamed.scope = "x";
  Socket pidZero = listener;
  pidZero.pid = 0;
  pidZero.state = "CLOSED";
  // Expected order in the table: closings before openings, and openings by fingerprint, where as
  // text "|443|" sorts before "|80|". The last case gives no event, so of two entries with one
  // identity the later one (ESTABLISHED) is the one compared.
  struct Case {
    const char* name;
    std::vector<Socket> before, after;
    std::vector<std::string> want;
  } cases[] = {
      {"identical", {listener, conn}, {listener, conn}, {}},
      {"names and scope do not count", {listener}, {renamed}, {}},
      {"all new, by fingerprint",
       {},
       {other, listener},
       {"socket_opened tcp|127.0.0.1|443|0.0.0.0|0|11 >", "socket_opened tcp|127.0.0.1|80|0.0.0.0|0|10 >"}},
      {"closed before opened",
       {other},
       {listener},
       {"socket_closed tcp|127.0.0.1|443|0.0.0.0|0|11 >", "socket_opened tcp|127.0.0.1|80|0.0.0.0|0|10 >"}},
      {"state change",
       {conn},
       {connUp},
       {"socket_state_changed tcp|127.0.0.1|5000|127.0.0.1|80|10 SYN_SENT>ESTABLISHED"}},
      {"new pid is close and open",
       {listener},
       {pidZero},
       {"socket_closed tcp|127.0.0.1|80|0.0.0.0|0|10 >", "socket_opened tcp|127.0.0.1|80|0.0.0.0|0|0 >"}},
      {"last duplicate is indexed", {conn, connUp}, {connUp}, {}},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest's output, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(diff(snap(c.before, 1), snap(c.after, 2))), c.want);
  }
}

// Even the close of gone is stamped with the newer time, 7 s. A closed event carries the old
// socket, while a state change carries the new one, including its new process name.
TEST(Diff, EventsCarryTheNewerTimeAndTheRightSocket) {
  Socket conn = tcp("127.0.0.1", 5000, "SYN_SENT", 10, "127.0.0.1", 80);
  Socket connUp = conn;
  connUp.state = "ESTABLISHED";
  connUp.processName = "newer";
  Socket gone = tcp("127.0.0.1", 81, "LISTENING", 12);
  auto events = diff(snap({conn, gone}, 1), snap({connUp}, 7));
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.at, base::Time{} + std::chrono::seconds(7));
  // Here the close comes first and the state change second.
  EXPECT_EQ(events[0].socket, gone);
  EXPECT_EQ(events[1].socket, connUp);
}

// Captures list their sockets in identity order and are merged in one pass; lists in
// any other order are matched through an index. Both must find the same changes, for
// random captures with duplicates, shared ports and every kind of change.
TEST(Diff, MergingOrderedCapturesFindsWhatTheIndexFinds) {
  // A fixed seed makes every round reproducible when a failure is reported.
  std::mt19937 random(7);
  // Gives 0 to n-1 by remainder, e.g. pick(3) is 0, 1 or 2.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* const addresses[] = {"127.0.0.1", "127.0.0.10", "127.0.0.2", "::1", "0.0.0.0"};
  const char* const states[] = {"LISTENING", "ESTABLISHED", "TIME_WAIT"};
  auto capture = [&](int size) {
    std::vector<Socket> sockets;
    for (int i = 0; i < size; ++i) {
      // Small pools (five addresses, ports 80 to 82, pids 0 to 2, remote ports 0 to 3) make
      // identities collide often, so duplicates and shared ports are common.
      Socket s = tcp(addresses[pick(5)], 80 + pick(3), states[pick(3)], pick(3), addresses[pick(5)], pick(4));
      if (pick(4) == 0) s.protocol = "udp";
      sockets.push_back(s);
    }
    return sockets;
  };
  auto ordered = [](std::vector<Socket> sockets) {
    // A stable sort keeps duplicates in the order they were generated, so the last of each run
    // stays last, as the merge expects.
    std::stable_sort(sockets.begin(), sockets.end(),
                     [](const Socket& a, const Socket& b) { return compareIdentity(a, b) < 0; });
    return sockets;
  };
  // The same captures with one socket per identity, the last of its run, in descending
  // order: no longer in identity order, so matched through the index.
  auto lastOfEachDescending = [](const std::vector<Socket>& sockets) {
    std::vector<Socket> kept;
    for (size_t i = 0; i < sockets.size(); ++i) {
      // A socket is kept when it ends its run of equal identities; e.g. identities A, A, B keep
      // the second A and B, which are then reversed to B, A.
      if (i + 1 == sockets.size() || compareIdentity(sockets[i], sockets[i + 1]) != 0) kept.push_back(sockets[i]);
    }
    return std::vector<Socket>(kept.rbegin(), kept.rend());
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Sizes 0 to 39, so empty captures on either side are covered too.
    const std::vector<Socket> before = ordered(capture(pick(40))), after = ordered(capture(pick(40)));
    EXPECT_EQ(diff(snap(before, 1), snap(after, 2)),
              diff(snap(lastOfEachDescending(before), 1), snap(lastOfEachDescending(after), 2)));
  }
}

}  // namespace
}  // namespace ostrel::core
