// The comparison with the baseline: which sockets take part, how each difference is
// graded, the order of the list, and its JSON form.

#include "exposure/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ostrel::exposure {
namespace {

using core::Socket;
using namespace std::chrono;

Socket tcpListener(const char* address, int64_t port, int64_t pid = 100, const char* scope = nullptr) {
  std::string a = address;
  std::string sc = scope                              ? scope
                   : (a == "0.0.0.0" || a == "::")    ? "all_interfaces"
                   : (a == "127.0.0.1" || a == "::1") ? "loopback"
                                                      : "specific_interface";
  return Socket{
      "tcp",          a, port, a.find(':') != std::string::npos ? "::" : "0.0.0.0", 0, "LISTENING", pid, "svc",
      "/usr/bin/svc", sc};
}

// Builds a UDP socket from the listener: same scope rule and LISTENING state, but an empty remote
// address.
Socket udp(const char* address, int64_t port, int64_t pid = 200) {
  Socket s = tcpListener(address, port, pid);
  s.protocol = "udp";
  s.remoteAddr = "";
  return s;
}

Socket connection(int64_t localPort, const char* state = "ESTABLISHED", int64_t remotePort = 50100) {
  return Socket{"tcp", "192.168.1.5", localPort, "192.168.1.9",       remotePort, state,
                300,   "peer",        "",        "specific_interface"};
}

// Builds a windows snapshot taken at a fixed UTC midnight plus `second` seconds.
core::Snapshot snapshotOf(std::vector<Socket> sockets, int second = 0) {
  core::Snapshot s;
  s.capturedAt = base::Time{sys_days{year{2026} / 8 / 14}} + seconds{second};
  s.platform = "windows";
  s.hostname = "h";
  s.sockets = std::move(sockets);
  return s;
}

// "New High TCP/8080 0.0.0.0" for readable expectations.
std::string brief(const LegacyChange& c) {
  return c.change + " " + c.severity + " " + c.protocol + "/" + std::to_string(c.port) + " " + c.localAddress;
}

std::vector<std::string> briefs(const std::vector<LegacyChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(brief(c));
  return out;
}

// The cases spell out the rule. A new listener or UDP socket on all interfaces is High on any
// port. Otherwise a sensitive port gives Medium, even on loopback or for a connection. Everything
// else, and every removal shown, is Info.
TEST(ChangeSeverity, Rules) {
  struct Case {
    const char* change;
    Socket socket;
    const char* want;
  } cases[] = {
      {"New", tcpListener("0.0.0.0", 8080), "High"},
      {"New", tcpListener("::", 3389), "High"},
      {"New", udp("0.0.0.0", 5353), "High"},
      {"New", tcpListener("127.0.0.1", 5432), "Medium"},
      {"New", tcpListener("192.168.1.5", 22), "Medium"},
      {"New", udp("192.168.1.5", 5353), "Info"},
      {"New", tcpListener("127.0.0.1", 8080), "Info"},
      // Bound to all interfaces but not listening: only the port can raise it.
      {"New", Socket{"tcp", "0.0.0.0", 50000, "10.0.0.1", 80, "SYN_SENT", 1, "", "", "all_interfaces"}, "Info"},
      {"New", connection(445), "Medium"},
      {"New", connection(50000), "Info"},
      // The scope must be exactly the all-interfaces value.
      {"New", tcpListener("0.0.0.0", 8080, 1, "All_Interfaces"), "Info"},
      {"New", tcpListener("0.0.0.0", 8080, 1, "unknown"), "Info"},
      {"Removed", tcpListener("0.0.0.0", 445), "Info"},
      {"Removed", tcpListener("127.0.0.1", 5432), "Info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changeSeverity(c.change, c.socket), c.want) << c.change << " " << c.socket.fingerprint();
  }
}

TEST(SensitivePorts, ExactlyTheFifteen) {
  std::vector<int64_t> sensitive;
  // Scans past both ends of the 16-bit range, so any negative or too-large port that passed would
  // show up.
  for (int64_t port = -1; port <= 70000; ++port) {
    if (isSensitivePort(port)) sensitive.push_back(port);
  }
  EXPECT_EQ(sensitive,
            (std::vector<int64_t>{21, 22, 23, 135, 139, 445, 1433, 3306, 3389, 5432, 5900, 5985, 5986, 6379, 27017}));
}

TEST(SeverityRank, OrdersTheWordsAndZeroForTheRest) {
  EXPECT_EQ(severityRank("Critical"), 4);
  EXPECT_EQ(severityRank("High"), 3);
  EXPECT_EQ(severityRank("Medium"), 2);
  EXPECT_EQ(severityRank("Low"), 1);
  EXPECT_EQ(severityRank("Info"), 0);
  // Matching is case-sensitive, so lowercase "high" ranks 0.
  EXPECT_EQ(severityRank("high"), 0);
  EXPECT_EQ(severityRank(""), 0);
}

TEST(ChangeOrder, FirstDifferenceDecides) {
  auto change = [](const char* kind, const char* severity, const char* protocol, int64_t port, const char* address) {
    LegacyChange c;
    c.change = kind;
    c.severity = severity;
    c.protocol = protocol;
    c.port = port;
    c.localAddress = address;
    return c;
  };
  struct Case {
    LegacyChange first, second;
  } cases[] = {
      {change("New", "Info", "UDP", 9, "::"), change("Removed", "High", "TCP", 1, "0.0.0.0")},
      {change("New", "High", "UDP", 53, "0.0.0.0"), change("New", "Medium", "TCP", 22, "0.0.0.0")},
      {change("New", "Info", "TCP", 9000, "0.0.0.0"), change("New", "Info", "UDP", 53, "0.0.0.0")},
      {change("New", "Info", "TCP", 80, "127.0.0.1"), change("New", "Info", "TCP", 443, "0.0.0.0")},
      {change("New", "Info", "TCP", 80, "0.0.0.0"), change("New", "Info", "TCP", 80, "127.0.0.1")},
      {change("New", "Info", "TCP", 80, "127.0.0.1"), change("New", "Info", "TCP", 80, "::")},
      {change("Removed", "Critical", "TCP", 80, "::"), change("Removed", "Low", "TCP", 1, "::")},
      // Unknown words rank with "Info".
      {change("New", "Low", "UDP", 1, "::"), change("New", "Bogus", "TCP", 1, "::")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(changeBefore(c.first, c.second)) << brief(c.first) << " before " << brief(c.second);
    EXPECT_FALSE(changeBefore(c.second, c.first)) << brief(c.second) << " not before " << brief(c.first);
  }
  // Changes that differ only in pid are equivalent: neither comes before the other, so pid plays
  // no part in the order.
  LegacyChange a = change("New", "Info", "TCP", 80, "::");
  LegacyChange b = a;
  b.pid = 7;
  EXPECT_FALSE(changeBefore(a, b));
  EXPECT_FALSE(changeBefore(b, a));
}

TEST(CompareSnapshots, IdenticalSnapshotsHaveNoChanges) {
  auto baseline = snapshotOf({tcpListener("0.0.0.0", 445), udp("::", 500), connection(50000)}, 1);
  // The copy an hour later has the same sockets, so only the timestamps differ.
  auto current = baseline;
  current.capturedAt += hours{1};
  // Holds both with and without connections taking part.
  for (bool transient : {false, true}) {
    auto result = compareSnapshots(transient, baseline, current);
    EXPECT_TRUE(result.changes.empty());
    // The result takes each time from its snapshot, not from when the comparison ran.
    EXPECT_EQ(result.baselineUtc, baseline.capturedAt);
    EXPECT_EQ(result.currentUtc, current.capturedAt);
  }
}

TEST(CompareSnapshots, NewAndRemovedEndpointsWithTheirFields) {
  // A pid 4 listener on 3389 that only the baseline has.
  Socket gone = tcpListener("0.0.0.0", 3389, 4);
  Socket web = tcpListener("0.0.0.0", 8080, 900);
  web.processName = "";
  web.exePath = "";
  auto baseline = snapshotOf({gone, tcpListener("127.0.0.1", 9000)});
  auto current =
      snapshotOf({tcpListener("127.0.0.1", 9000), web, tcpListener("127.0.0.1", 5432), udp("192.168.1.5", 5353)});
  // comparedAtUtc is read from the clock during the call, so it is no earlier than this.
  base::Time before = base::nowUtc();
  auto result = compareSnapshots(false, baseline, current);
  EXPECT_GE(result.comparedAtUtc, before);
  // New changes come before Removed ones, and the new ones run High, Medium, Info. The removed
  // listener on 3389 is Info even though it was on all interfaces.
  EXPECT_EQ(briefs(result.changes),
            (std::vector<std::string>{"New High TCP/8080 0.0.0.0", "New Medium TCP/5432 127.0.0.1",
                                      "New Info UDP/5353 192.168.1.5", "Removed Info TCP/3389 0.0.0.0"}));
  const LegacyChange& first = result.changes[0];
  // Protocol is upper-cased, the scope becomes AllInterfaces, and the empty name and path carry
  // over as empty strings.
  EXPECT_EQ(first, (LegacyChange{"New", "High", "TCP", 8080, "0.0.0.0", "AllInterfaces", "LISTENING", 900, "", ""}));
  // loopback becomes Loopback and specific_interface becomes SpecificInterface.
  EXPECT_EQ(result.changes[1].bindingScope, "Loopback");
  EXPECT_EQ(result.changes[2].bindingScope, "SpecificInterface");
  EXPECT_EQ(result.changes[3].executable, "/usr/bin/svc");
}

// The pid is part of an endpoint's identity, so pids 1000 and 1001 on the same port are two
// endpoints.
TEST(CompareSnapshots, ARestartedProcessIsOneRemovedAndOneNew) {
  auto baseline = snapshotOf({tcpListener("0.0.0.0", 8080, 1000)});
  auto current = snapshotOf({tcpListener("0.0.0.0", 8080, 1001)});
  auto result = compareSnapshots(false, baseline, current);
  ASSERT_EQ(briefs(result.changes),
            (std::vector<std::string>{"New High TCP/8080 0.0.0.0", "Removed Info TCP/8080 0.0.0.0"}));
  EXPECT_EQ(result.changes[0].pid, 1001);
  EXPECT_EQ(result.changes[1].pid, 1000);
}

TEST(CompareSnapshots, SameFingerprintIsNoChangeWhateverElseDiffers) {
  Socket before = tcpListener("0.0.0.0", 8080);
  Socket after = before;
  after.state = "Listen";
  after.processName = "renamed";
  after.exePath = "/other";
  after.scope = "unknown";
  // State, name, path and scope all differ, yet none of them counts as a change.
  EXPECT_TRUE(compareSnapshots(false, snapshotOf({before}), snapshotOf({after})).changes.empty());
}

TEST(CompareSnapshots, ConnectionsTakePartOnlyWithIncludeTransient) {
  auto baseline = snapshotOf({tcpListener("0.0.0.0", 445)});
  auto current = snapshotOf({tcpListener("0.0.0.0", 445), connection(445), connection(50000)});
  // Without includeTransient, both connections are ignored, including the one on sensitive port
  // 445.
  EXPECT_TRUE(compareSnapshots(false, baseline, current).changes.empty());
  EXPECT_EQ(briefs(compareSnapshots(true, baseline, current).changes),
            (std::vector<std::string>{"New Medium TCP/445 192.168.1.5", "New Info TCP/50000 192.168.1.5"}));
  // A connection that has gone is a removal only when connections take part.
  EXPECT_TRUE(compareSnapshots(false, current, baseline).changes.empty());
  EXPECT_EQ(compareSnapshots(true, current, baseline).changes.size(), 2u);
}

TEST(CompareSnapshots, OfDuplicateFingerprintsTheLastOneCounts) {
  // Same fingerprint, different states: of the sockets that take part, the later one
  // is the one listed, and the endpoint is listed once.
  Socket listening = tcpListener("0.0.0.0", 8080);
  Socket closing = listening;
  closing.state = "CLOSE_WAIT";
  auto empty = snapshotOf({});
  struct Case {
    bool includeTransient;
    std::vector<Socket> sockets;
    const char* wantState;
  } cases[] = {
      {true, {listening, closing}, "CLOSE_WAIT"},
      {true, {closing, listening}, "LISTENING"},
      {true, {closing, listening, closing}, "CLOSE_WAIT"},
      // Without connections the closing socket never takes part.
      {false, {listening, closing}, "LISTENING"},
      {false, {closing, listening}, "LISTENING"},
  };
  for (const auto& c : cases) {
    auto changes = compareSnapshots(c.includeTransient, empty, snapshotOf(c.sockets)).changes;
    // The duplicates collapse into one change.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].state, c.wantState);
    // The listening copy on all interfaces is High. The CLOSE_WAIT copy is Info, being neither
    // listening nor on a sensitive port.
    EXPECT_EQ(changes[0].severity, c.wantState == std::string("LISTENING") ? "High" : "Info");
  }
  // A removal is judged by the same rule on the baseline's side.
  auto gone = compareSnapshots(true, snapshotOf({listening, closing}), empty).changes;
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].state, "CLOSE_WAIT");
}

TEST(CompareSnapshots, TheListIsSortedWhateverTheSnapshotOrder) {
  std::vector<Socket> sockets = {
      udp("0.0.0.0", 53),    tcpListener("127.0.0.1", 22), tcpListener("127.0.0.1", 9000), udp("192.168.1.5", 53),
      tcpListener("::", 80), tcpListener("0.0.0.0", 80),   tcpListener("127.0.0.1", 80)};
  // High comes before Medium before Info. Within a severity, TCP comes before UDP, then lower
  // port, then address.
  const std::vector<std::string> want = {
      "New High TCP/80 0.0.0.0",     "New High TCP/80 ::",        "New High UDP/53 0.0.0.0",
      "New Medium TCP/22 127.0.0.1", "New Info TCP/80 127.0.0.1", "New Info TCP/9000 127.0.0.1",
      "New Info UDP/53 192.168.1.5",
  };
  // A fixed seed, so each run tries the same five permutations.
  std::mt19937 shuffle(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(sockets.begin(), sockets.end(), shuffle);
    EXPECT_EQ(briefs(compareSnapshots(false, snapshotOf({}), snapshotOf(sockets)).changes), want);
  }
}

TEST(ComparisonJson, FieldOrderAndEmptyList) {
  LegacyComparison c;
  // 1500 ns past nine seconds prints as seven fraction digits, .0000015, while whole seconds print
  // no fraction.
  c.comparedAtUtc = base::Time{sys_days{year{2026} / 8 / 14}} + seconds{9} + nanoseconds{1500};
  c.baselineUtc = base::Time{sys_days{year{2026} / 8 / 13}};
  c.currentUtc = base::Time{sys_days{year{2026} / 8 / 14}};
  base::JsonWriter empty;
  writeLegacyComparison(empty, c);
  // The keys are in PascalCase and in this fixed order, and an empty change list is written as [].
  EXPECT_EQ(empty.text(), R"({"ComparedAtUtc":"2026-08-14T00:00:09.0000015Z","BaselineUtc":"2026-08-13T00:00:00Z",)"
                          R"("CurrentUtc":"2026-08-14T00:00:00Z","Changes":[]})");
  c.changes.push_back(LegacyChange{"New", "High", "TCP", 8080, "0.0.0.0", "AllInterfaces", "LISTENING", 0, "", ""});
  c.changes[0].executable = "C:\\a&b.exe";
  base::JsonWriter one;
  writeLegacyChange(one, c.changes[0]);
  EXPECT_EQ(one.text(), R"({"Change":"New","Severity":"High","Protocol":"TCP","Port":8080,"LocalAddress":"0.0.0.0",)"
                        R"("BindingScope":"AllInterfaces","State":"LISTENING","Pid":0,"ProcessName":"",)"
                        R"("Executable":"C:\\a\u0026b.exe"})");
}

}  // namespace
}  // namespace ostrel::exposure
