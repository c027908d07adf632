/*
 * Tests for the exposure views that turn a core::Snapshot into the legacy JSON answer: listener
 * detection, binding scope names, the listenersOnly query flag, summary counts and PID attribution
 * figures. The helpers run each view through a base::JsonWriter, so whole documents can be
 * compared byte for byte. The shared fixture holds five sockets. The tests show that the summary
 * always counts every socket, while the endpoints and the attribution follow the listeners-only
 * filter. Attribution keys and summary keys come out in alphabetical order. Endpoint keys keep a
 * fixed PascalCase order, and metrics keys are snake_case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exposure/views.h"

namespace ostrel::exposure {
namespace {

using namespace std::chrono;
using core::Socket;

// A fixed UTC instant plus millis. at(500) is written with a fraction of .5 and at(0) with none,
// so trailing zeros of the fraction are dropped.
base::Time at(int millis) {
  return base::Time{sys_days{year{2026} / 8 / 14}} + hours{9} + minutes{17} + seconds{9} + milliseconds{millis};
}

// Records a failure if the writer flagged an error, but still returns the text, so the comparison
// shows what was written.
std::string viewJson(const SnapshotView& v) {
  base::JsonWriter w;
  writeSnapshotView(w, v);
  EXPECT_FALSE(w.error());
  return w.take();
}

std::string attributionJson(const AttributionFigures& a) {
  base::JsonWriter w;
  writeAttribution(w, a);
  return w.take();
}

// Goes through toLegacyEndpoint. An empty remote address drops the RemoteAddress key and a zero
// remote port drops RemotePort, as the UDP and listener endpoints in the exact JSON show.
std::string endpointJson(const Socket& s) {
  base::JsonWriter w;
  writeLegacyEndpoint(w, toLegacyEndpoint(s));
  return w.take();
}

// Three listeners (one without a PID but named, one with a path but no name, one in a
// mixed-case listening state) and two sockets that are not listening, one of them with
// an unknown scope.
core::Snapshot fixture() {
  // Socket fields in order: protocol, local address, local port, remote address, remote port,
  // state, pid, process name, executable, scope.
  core::Snapshot s;
  s.capturedAt = at(500);
  s.platform = "windows";
  s.hostname = "WORKSTATION-7";
  s.sockets = {
      Socket{"tcp", "0.0.0.0", 445, "0.0.0.0", 0, "LISTENING", 0, "System", "", "all_interfaces"},
      Socket{"udp", "127.0.0.1", 5353, "", 0, "LISTENING", 2412, "", "/usr/sbin/avahi-daemon", "loopback"},
      Socket{"tcp", "fe80::1%3", 8080, "::", 0, "Listen", 9120, "web&co", "C:\\Apps\\web&co.exe", "specific_interface"},
      Socket{"tcp", "192.168.1.20", 50512, "203.0.113.7", 443, "ESTABLISHED", 9120, "web", "C:\\web.exe",
             "specific_interface"},
      Socket{"tcp", "*", 49152, "10.0.0.1", 80, "SYN_SENT", 0, "", "", "unknown"},
  };
  // 487 ms plus 500 µs is written as .4875, which checks that digits below a millisecond survive.
  s.metrics.startedAt = at(487) + microseconds{500};
  s.metrics.finishedAt = at(500);
  s.metrics.durationMs = 12.5;
  s.metrics.stageDurationMs = {{"socket_collection", 12.5}};
  s.metrics.collector = "windows_iphelper";
  s.metrics.socketCount = 5;
  s.metrics.attributedCount = 3;
  s.metrics.unattributedCount = 2;
  return s;
}

// A listener is "LISTENING" or "LISTEN" in any letter case. Surrounding spaces, prefixes and other
// states do not count.
TEST(IsListener, ListeningInAnyLetterCase) {
  struct {
    const char* state;
    bool want;
  } cases[] = {
      {"LISTENING", true},  {"LISTEN", true},      {"listening", true},   {"Listen", true},   {"lIsTeNiNg", true},
      {"", false},          {"LISTENIN", false},   {"LISTENING ", false}, {" LISTEN", false}, {"ESTABLISHED", false},
      {"TIME_WAIT", false}, {"UNKNOWN_13", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isListener(c.state), c.want) << '"' << c.state << '"';
}

// Only the exact lower-case scope strings map to names. Any other letter case, padding or empty
// string gives "Unknown".
TEST(BindingScopeName, ExactScopeValuesAndUnknownForTheRest) {
  struct {
    const char* scope;
    const char* want;
  } cases[] = {
      {"loopback", "Loopback"},
      {"all_interfaces", "AllInterfaces"},
      {"specific_interface", "SpecificInterface"},
      {"unknown", "Unknown"},
      {"", "Unknown"},
      {"Loopback", "Unknown"},
      {"ALL_INTERFACES", "Unknown"},
      {"loopback ", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(bindingScopeName(c.scope), c.want) << '"' << c.scope << '"';
}

// Only a present first value that is exactly "false" turns the filter off. An absent value keeps
// it on even when the text reads "false".
TEST(ListenersOnlyFromQuery, OnUnlessTheFirstValueIsExactlyFalse) {
  struct {
    const char* first;
    bool present;
    bool want;
  } cases[] = {
      {"", false, true},     {"false", false, true}, {"", true, true},       {"false", true, false},
      {"FALSE", true, true}, {"False", true, true},  {"0", true, true},      {"no", true, true},
      {"true", true, true},  {"false ", true, true}, {" false", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenersOnlyFromQuery(c.first, c.present), c.want) << '"' << c.first << "\" present=" << c.present;
  }
}

TEST(LegacySnapshotView, ListenersOnlyExactJSON) {
  EXPECT_EQ(
      viewJson(legacySnapshotView(true, fixture())),
      R"({"attribution":{"completionRatio":0.6666666666666666,"message":"Some sockets are missing PID attribution )"
      R"(because they may be kernel-owned, short-lived, or hidden by OS permissions.","processNameRatio":1,)"
      R"("status":"partial","total":3,"withPid":2,"withProcess":3,"withoutPid":1},)"
      R"("capturedAtUtc":"2026-08-14T09:17:09.5Z",)"
      R"("endpoints":[)"
      R"({"Protocol":"TCP","Port":445,"LocalAddress":"0.0.0.0","BindingScope":"AllInterfaces",)"
      R"("RemoteAddress":"0.0.0.0","State":"LISTENING","Pid":0,"ProcessName":"System","Executable":"",)"
      R"("Fingerprint":"tcp|0.0.0.0|445|0.0.0.0|0|0"},)"
      R"({"Protocol":"UDP","Port":5353,"LocalAddress":"127.0.0.1","BindingScope":"Loopback",)"
      R"("State":"LISTENING","Pid":2412,"ProcessName":"","Executable":"/usr/sbin/avahi-daemon",)"
      R"("Fingerprint":"udp|127.0.0.1|5353||0|2412"},)"
      R"({"Protocol":"TCP","Port":8080,"LocalAddress":"fe80::1%3","BindingScope":"SpecificInterface",)"
      R"("RemoteAddress":"::","State":"Listen","Pid":9120,"ProcessName":"web\u0026co",)"
      R"("Executable":"C:\\Apps\\web\u0026co.exe","Fingerprint":"tcp|fe80::1%3|8080|::|0|9120"}],)"
      R"("hostname":"WORKSTATION-7",)"
      R"("metrics":{"started_at":"2026-08-14T09:17:09.4875Z","finished_at":"2026-08-14T09:17:09.5Z",)"
      R"("duration_ms":12.5,"stage_duration_ms":{"socket_collection":12.5},"collector":"windows_iphelper",)"
      R"("socket_count":5,"attributed_count":3,"unattributed_count":2},)"
      R"("portRange":"1-65535",)"
      R"("summary":{"capturedAtUtc":"2026-08-14T09:17:09.5Z","exposed":1,"hostname":"WORKSTATION-7",)"
      R"("listeners":3,"tcp":4,"totalEndpoints":5,"udp":1}})");
}

// Over all five sockets, withPid is 3 (2412, 9120, 9120), giving 3/5 = 0.6. withProcess is 4,
// because only the SYN_SENT socket has neither a name nor an executable, giving 4/5 = 0.8.
TEST(LegacySnapshotView, AllSocketsKeepOrderAndTheSummaryIgnoresTheFilter) {
  const auto snapshot = fixture();
  const auto all = legacySnapshotView(false, snapshot);
  ASSERT_EQ(all.endpoints.size(), 5u);
  for (size_t i = 0; i < all.endpoints.size(); ++i) {
    EXPECT_EQ(all.endpoints[i].fingerprint, snapshot.sockets[i].fingerprint()) << i;
  }
  EXPECT_EQ(all.summary, legacySnapshotView(true, snapshot).summary);
  EXPECT_EQ(all.attribution.status, "partial");
  EXPECT_EQ(all.attribution.total, 5);
  EXPECT_EQ(all.attribution.withPid, 3);
  EXPECT_EQ(all.attribution.withProcess, 4);
  EXPECT_EQ(all.attribution.completionRatio, 0.6);
  EXPECT_EQ(all.attribution.processNameRatio, 0.8);
  // A nonzero remote port adds RemotePort. A local "*" passes through unchanged, and the "unknown"
  // scope becomes "Unknown".
  EXPECT_EQ(endpointJson(snapshot.sockets[4]),
            R"({"Protocol":"TCP","Port":49152,"LocalAddress":"*","BindingScope":"Unknown","RemoteAddress":"10.0.0.1",)"
            R"("RemotePort":80,"State":"SYN_SENT","Pid":0,"ProcessName":"","Executable":"",)"
            R"("Fingerprint":"tcp|*|49152|10.0.0.1|80|0"})");
}

// With no sockets, both ratios are 1 rather than a division by zero. Unset metric times are
// written as the epoch, the empty stage map as {}, and the collector key is left out entirely.
TEST(LegacySnapshotView, EmptySnapshotExactJSON) {
  core::Snapshot s;
  s.capturedAt = at(0);
  s.platform = "windows";
  s.hostname = "unknown";
  EXPECT_EQ(viewJson(legacySnapshotView(true, s)),
            R"({"attribution":{"completionRatio":1,"message":"No active sockets were captured.",)"
            R"("processNameRatio":1,"status":"empty","total":0,"withPid":0,"withProcess":0,"withoutPid":0},)"
            R"("capturedAtUtc":"2026-08-14T09:17:09Z","endpoints":[],"hostname":"unknown",)"
            R"("metrics":{"started_at":"1970-01-01T00:00:00Z","finished_at":"1970-01-01T00:00:00Z",)"
            R"("duration_ms":0,"stage_duration_ms":{},"socket_count":0,"attributed_count":0,"unattributed_count":0},)"
            R"("portRange":"1-65535","summary":{"capturedAtUtc":"2026-08-14T09:17:09Z","exposed":0,)"
            R"("hostname":"unknown","listeners":0,"tcp":0,"totalEndpoints":0,"udp":0}})");
}

// tcp and udp match the protocol exactly, so "TCP" and "udp6" are not counted. Listeners use
// isListener's case-insensitive test. Exposed needs a listener with the exact "all_interfaces"
// scope. Tally: tcp covers sockets 1, 3 and 4 (3); listeners are all but ESTABLISHED (5); exposed
// are 1, 2 and 6 (3).
TEST(Summary, ExactProtocolsAndExposedListenersOnAllInterfaces) {
  core::Snapshot s;
  s.sockets = {
      Socket{"tcp", "::", 80, "::", 0, "listen", 1, "", "", "all_interfaces"},        // exposed
      Socket{"udp", "0.0.0.0", 53, "", 0, "LISTENING", 1, "", "", "all_interfaces"},  // exposed
      Socket{"tcp", "0.0.0.0", 5000, "1.2.3.4", 9, "ESTABLISHED", 1, "", "", "all_interfaces"},
      Socket{"tcp", "127.0.0.1", 631, "0.0.0.0", 0, "LISTENING", 1, "", "", "loopback"},
      Socket{"TCP", "0.0.0.0", 22, "0.0.0.0", 0, "LISTENING", 1, "", "", "All_Interfaces"},  // neither tcp nor exposed
      Socket{"udp6", "::", 500, "", 0, "LISTENING", 1, "", "", "all_interfaces"},            // exposed, not udp
  };
  const auto got = summary(s);
  EXPECT_EQ(got.totalEndpoints, 6);
  EXPECT_EQ(got.tcp, 3);
  EXPECT_EQ(got.udp, 1);
  EXPECT_EQ(got.listeners, 5);
  EXPECT_EQ(got.exposed, 3);
}

// Status is "empty" with no sockets, "unavailable" when no pid is positive (so -1 counts as
// missing), "complete" when every pid is positive, and "partial" otherwise. withProcess counts
// sockets with a name or an executable, which is why sock(0, "System", "") counts.
TEST(Attribution, StatusMessageCountsAndRatios) {
  struct Case {
    const char* name;
    std::vector<Socket> sockets;
    const char* status;
    const char* message;
    int64_t withPid, withProcess;
    double completion, processName;
  };
  auto sock = [](int64_t pid, const char* name, const char* exe) {
    return Socket{"tcp", "0.0.0.0", 1, "0.0.0.0", 0, "LISTENING", pid, name, exe, "all_interfaces"};
  };
  const Case cases[] = {
      {"no sockets", {}, "empty", "No active sockets were captured.", 0, 0, 1, 1},
      {"no pid, a negative one included",
       {sock(0, "System", ""), sock(-1, "", "")},
       "unavailable",
       "No PID attribution was available for this snapshot.",
       0,
       1,
       0,
       0.5},
      {"two of three",
       {sock(4, "", ""), sock(0, "", "C:\\x.exe"), sock(8, "a", "")},
       "partial",
       "Some sockets are missing PID attribution because they may be kernel-owned, short-lived, or hidden by OS "
       "permissions.",
       2,
       2,
       2.0 / 3.0,
       2.0 / 3.0},
      {"every pid, one name in three",
       {sock(4, "a", "C:\\a.exe"), sock(5, "", ""), sock(6, "", "")},
       "complete",
       "Process attribution is available for active sockets.",
       3,
       1,
       1,
       1.0 / 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = attribution(c.sockets);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.total, static_cast<int64_t>(c.sockets.size()));
    EXPECT_EQ(got.withPid, c.withPid);
    EXPECT_EQ(got.withoutPid, got.total - c.withPid);
    EXPECT_EQ(got.withProcess, c.withProcess);
    // Exact double equality holds because the expected values are built with the same divisions.
    EXPECT_EQ(got.completionRatio, c.completion);
    EXPECT_EQ(got.processNameRatio, c.processName);
  }
}

// Two of three sockets keep pid 7, and only the second is named, giving 2/3 and 1/3. The JSON
// carries the shortest digits that round-trip the double, not a rounded figure.
TEST(Attribution, RatiosKeepEveryDigit) {
  std::vector<Socket> sockets(3, Socket{"udp", "::", 1, "", 0, "LISTENING", 7, "", "", "all_interfaces"});
  sockets[2].pid = 0;
  sockets[1].processName = "svc";
  EXPECT_EQ(attributionJson(attribution(sockets)),
            R"({"completionRatio":0.6666666666666666,"message":"Some sockets are missing PID attribution because )"
            R"(they may be kernel-owned, short-lived, or hidden by OS permissions.",)"
            R"("processNameRatio":0.3333333333333333,"status":"partial","total":3,"withPid":2,"withProcess":1,)"
            R"("withoutPid":1})");
}

}  // namespace
}  // namespace ostrel::exposure
