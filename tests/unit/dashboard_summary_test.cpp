// The dashboard summary of a snapshot: counts, posture, findings, slowest stage, order.

#include <gtest/gtest.h>

#include "core/types.h"
#include "dashboard/summary.h"

using ostrel::dashboard::decodeDesktopSnapshot;
using ostrel::dashboard::desktopFingerprint;
using ostrel::dashboard::DesktopSnapshot;
using ostrel::dashboard::DesktopSocket;
using ostrel::dashboard::summarizeSnapshot;

namespace {

// The defaults, process "svc" and pid 10, appear as the trailing "|10" in the fingerprints that
// later tests expect.
DesktopSocket sock(std::string proto, std::string addr, int64_t port, std::string state, std::string scope,
                   std::string process = "svc", int64_t pid = 10) {
  DesktopSocket s;
  s.protocol = std::move(proto);
  s.localAddr = std::move(addr);
  s.localPort = port;
  s.state = std::move(state);
  s.scope = std::move(scope);
  s.processName = std::move(process);
  s.pid = pid;
  return s;
}

// Goes through writeDesktopSummary so that tests can check key order and which keys are left out.
std::string summaryJson(const ostrel::dashboard::DesktopSummary& s) {
  ostrel::base::JsonWriter w;
  ostrel::dashboard::writeDesktopSummary(w, s);
  return w.take();
}

// With no sockets the posture is Stable, with one stable finding. capturedAt passes through as its
// original text, and collector and durationMs come from the metrics.
TEST(DesktopSummary, AnEmptySnapshotIsStable) {
  auto snap = decodeDesktopSnapshot(
      R"({"captured_at":"2026-08-14T09:15:02.5Z","platform":"windows","hostname":"desk","sockets":[],)"
      R"("metrics":{"collector":"iphlpapi","attributed_count":0,"unattributed_count":0,"duration_ms":1.5}})");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(summaryJson(summarizeSnapshot(*snap)),
            R"({"connected":true,"hostname":"desk","platform":"windows","capturedAt":"2026-08-14T09:15:02.5Z",)"
            R"("endpointCount":0,"listenerCount":0,"exposedCount":0,"attributedCount":0,"unattributedCount":0,)"
            R"("loopbackCount":0,"specificCount":0,"collector":"iphlpapi","durationMs":1.5,"posture":"Stable",)"
            R"("postureTone":"stable","findings":[{"title":"No immediate exposure findings","detail":"Ostrel did )"
            R"(not find all-interface listeners in this snapshot.","tone":"stable"}],"endpoints":[],)"
            R"("sampleListeners":[]})");
}

// A listener is a socket in state LISTENING, in any letter case. Exposed means a listener whose
// scope is all_interfaces. Loopback and specific counts go by scope alone, whatever the state, and
// scope must match exactly ("Loopback" is not counted). An all-interfaces connection falls in none
// of these counts.
TEST(DesktopSummary, CountsCoverTheRightSockets) {
  struct Case {
    std::string name;
    DesktopSocket socket;
    int listeners, exposed, loopback, specific;
  };
  const std::vector<Case> cases = {
      {"exposed listener", sock("tcp", "0.0.0.0", 445, "LISTENING", "all_interfaces"), 1, 1, 0, 0},
      {"lower-case state", sock("tcp", "0.0.0.0", 80, "listening", "all_interfaces"), 1, 1, 0, 0},
      {"loopback listener", sock("tcp", "127.0.0.1", 53, "LISTENING", "loopback"), 1, 0, 1, 0},
      {"loopback connection", sock("tcp", "127.0.0.1", 5000, "ESTABLISHED", "loopback"), 0, 0, 1, 0},
      {"specific connection", sock("tcp", "10.0.0.2", 5001, "ESTABLISHED", "specific_interface"), 0, 0, 0, 1},
      {"all-interface connection", sock("tcp", "0.0.0.0", 5002, "ESTABLISHED", "all_interfaces"), 0, 0, 0, 0},
      {"scope in other case", sock("tcp", "127.0.0.1", 53, "LISTENING", "Loopback"), 1, 0, 0, 0},
      {"unknown state and scope", sock("udp", "::", 5353, "", "unknown"), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSnapshot snap;
    snap.sockets = {c.socket};
    auto s = summarizeSnapshot(snap);
    EXPECT_EQ(s.endpointCount, 1);
    EXPECT_EQ(s.listenerCount, c.listeners);
    EXPECT_EQ(s.exposedCount, c.exposed);
    EXPECT_EQ(s.loopbackCount, c.loopback);
    EXPECT_EQ(s.specificCount, c.specific);
    EXPECT_EQ(s.posture, c.exposed ? "Watch exposed listeners" : "Stable");
    EXPECT_EQ(s.postureTone, c.exposed ? "watch" : "stable");
    // The sample holds every listener here, since each case has at most one.
    EXPECT_EQ(s.sampleListeners.size(), static_cast<size_t>(c.listeners));
  }
}

// Seven exposed listeners give only five exposure findings, in snapshot order, plus one info
// finding because unattributedCount is above zero. An empty process name is shown as "unknown
// process". The JSON of the attribution finding has no process or port keys.
TEST(DesktopSummary, FindingsAreCappedAtFiveExposuresPlusAttribution) {
  DesktopSnapshot snap;
  for (int i = 0; i < 7; ++i)
    snap.sockets.push_back(sock("tcp", "0.0.0.0", 8000 + i, "LISTENING", "all_interfaces", "p" + std::to_string(i)));
  snap.sockets[1].processName = "";
  snap.metrics.unattributedCount = 3;
  snap.metrics.attributedCount = 4;
  auto s = summarizeSnapshot(snap);
  EXPECT_EQ(s.exposedCount, 7);
  EXPECT_EQ(s.attributedCount, 4) << "taken from the metrics, not recounted";
  EXPECT_EQ(s.unattributedCount, 3);
  ASSERT_EQ(s.findings.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.findings[i].title, "Listener exposed on all interfaces");
    EXPECT_EQ(s.findings[i].tone, "watch");
    EXPECT_EQ(s.findings[i].port, 8000 + i);
  }
  EXPECT_EQ(s.findings[0].detail, "p0 is listening on 0.0.0.0:8000.");
  EXPECT_EQ(s.findings[1].detail, "unknown process is listening on 0.0.0.0:8001.");
  EXPECT_EQ(s.findings[1].process, "unknown process");
  EXPECT_EQ(s.findings[5].title, "Some endpoints need stronger attribution");
  EXPECT_EQ(s.findings[5].detail,
            "3 endpoints did not expose process ownership. Elevated service permissions can improve this.");
  EXPECT_EQ(s.findings[5].tone, "info");
  std::string json = summaryJson(s);
  EXPECT_NE(json.find(R"({"title":"Some endpoints need stronger attribution","detail":"3 endpoints did not expose )"
                      R"(process ownership. Elevated service permissions can improve this.","tone":"info"})"),
            std::string::npos)
      << "no process and no port on the attribution finding";
  EXPECT_NE(json.find(R"("tone":"watch","process":"p0","port":8000})"), std::string::npos);
  EXPECT_EQ(s.sampleListeners.size(), 7u);
}

TEST(DesktopSummary, SampleListenersAreTheFirstEightInSnapshotOrder) {
  DesktopSnapshot snap;
  // Ports run downward from 9000, so a sorted sample would not match. The trailing ESTABLISHED
  // socket is never sampled.
  for (int i = 0; i < 10; ++i) snap.sockets.push_back(sock("tcp", "127.0.0.1", 9000 - i, "LISTENING", "loopback"));
  snap.sockets.push_back(sock("tcp", "127.0.0.1", 1, "ESTABLISHED", "loopback"));
  auto s = summarizeSnapshot(snap);
  ASSERT_EQ(s.sampleListeners.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.sampleListeners[i].localPort, 9000 - i);
}

// The greatest positive duration wins. Zero and negative durations are never chosen, and with no
// winner the name is empty, the time is 0, and both keys are left out of the JSON.
TEST(DesktopSummary, SlowestStage) {
  struct Case {
    std::string name;
    std::map<std::string, double> stages;
    std::string stage;
    double ms;
  };
  const std::vector<Case> cases = {
      {"the greatest wins",
       {{"windows_tcp4_table", 2.5}, {"windows_socket_normalization", 7.25}},
       "windows_socket_normalization",
       7.25},
      {"all zero", {{"a", 0}, {"b", 0}}, "", 0},
      {"empty", {}, "", 0},
      {"negative ignored", {{"a", -3}, {"b", 0.5}}, "b", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSnapshot snap;
    snap.metrics.stageDurationMs = c.stages;
    auto s = summarizeSnapshot(snap);
    EXPECT_EQ(s.slowestStage, c.stage);
    EXPECT_EQ(s.slowestStageMs, c.ms);
    std::string json = summaryJson(s);
    if (c.stage.empty()) {
      EXPECT_EQ(json.find("slowestStage"), std::string::npos);
    } else {
      EXPECT_NE(json.find("\"slowestStage\":\"" + c.stage + "\",\"slowestStageMs\":"), std::string::npos);
    }
  }
}

// Listeners come first, then lower ports, then protocol, so tcp comes before udp on port 53, then
// process name, so "alpha" comes before "dns". The established ssh socket on port 22 ends up last
// despite its low port.
TEST(DesktopSummary, EndpointsAreSortedListenersFirstThenPortProtocolProcess) {
  DesktopSnapshot snap;
  snap.sockets = {
      sock("tcp", "10.0.0.2", 22, "ESTABLISHED", "specific_interface", "ssh"),
      sock("udp", "0.0.0.0", 53, "LISTENING", "all_interfaces", "dns"),
      sock("tcp", "0.0.0.0", 443, "LISTENING", "all_interfaces", "web"),
      sock("tcp", "0.0.0.0", 80, "LISTENING", "all_interfaces", "web"),
      sock("tcp", "0.0.0.0", 53, "LISTENING", "all_interfaces", "dns"),
      sock("tcp", "0.0.0.0", 53, "LISTENING", "all_interfaces", "alpha", 11),
      sock("tcp", "::", 53, "LISTENING", "all_interfaces", "alpha", 12),
  };
  auto s = summarizeSnapshot(snap);
  std::vector<std::string> order;
  for (const auto& e : s.endpoints) order.push_back(e.fingerprint);
  EXPECT_EQ(order, (std::vector<std::string>{"tcp|0.0.0.0|53||0|11", "tcp|::|53||0|12", "tcp|0.0.0.0|53||0|10",
                                             "udp|0.0.0.0|53||0|10", "tcp|0.0.0.0|80||0|10", "tcp|0.0.0.0|443||0|10",
                                             "tcp|10.0.0.2|22||0|10"}));
  // The sample is not sorted: the first listener in the snapshot is the udp one on port 53.
  EXPECT_EQ(s.sampleListeners.front().localPort, 53) << "the sample keeps snapshot order";
  EXPECT_EQ(s.sampleListeners.front().protocol, "udp");
}

TEST(DesktopSummary, TheFingerprintIsTheEnginesOwn) {
  struct Case {
    DesktopSocket socket;
    std::string expect;
  };
  // udp has an empty state and no remote address, which shows as "||0" in its fingerprint.
  DesktopSocket udp = sock("udp", "127.0.0.1", 53, "", "loopback", "dns", 1234);
  DesktopSocket tcp = sock("tcp", "0.0.0.0", 445, "LISTENING", "all_interfaces", "System", 4);
  tcp.remoteAddr = "0.0.0.0";
  DesktopSocket v6 = sock("tcp", "fe80::1%eth0", 5000, "ESTABLISHED", "specific_interface", "x", 99);
  v6.remoteAddr = "fe80::2";
  v6.remotePort = 61000;
  DesktopSocket bound = sock("udp", "0.0.0.0", 67, "LISTENING", "specific_interface", "dhcp", 77);
  bound.device = "eth0";
  for (const auto& c : std::vector<Case>{{udp, "udp|127.0.0.1|53||0|1234"},
                                         {tcp, "tcp|0.0.0.0|445|0.0.0.0|0|4"},
                                         {v6, "tcp|fe80::1%eth0|5000|fe80::2|61000|99"},
                                         {bound, "udp|0.0.0.0|67||0|77|eth0"}}) {
    EXPECT_EQ(desktopFingerprint(c.socket), c.expect);
    // Builds the engine's own Socket from the same identity fields, so both fingerprint functions
    // must give identical text.
    ostrel::core::Socket engine;
    engine.protocol = c.socket.protocol;
    engine.localAddr = c.socket.localAddr;
    // The casts narrow the desktop's int64_t fields to whatever types the engine's fields use.
    engine.localPort = static_cast<decltype(engine.localPort)>(c.socket.localPort);
    engine.remoteAddr = c.socket.remoteAddr;
    engine.remotePort = static_cast<decltype(engine.remotePort)>(c.socket.remotePort);
    engine.pid = static_cast<decltype(engine.pid)>(c.socket.pid);
    engine.device = c.socket.device;
    EXPECT_EQ(desktopFingerprint(c.socket), engine.fingerprint());
  }
}

// Decoding ignores unknown keys and matches keys in any case ("PROCESS_NAME"). The incoming
// fingerprint "stale" is replaced by one computed afresh. Every field is written, even when empty
// or zero.
TEST(DesktopSummary, EndpointsAreWrittenWithEveryFieldAndAFreshFingerprint) {
  auto snap = decodeDesktopSnapshot(
      R"({"sockets":[{"protocol":"udp","local_addr":"127.0.0.1","local_port":53,"state":"","pid":7,)"
      R"("scope":"loopback","fingerprint":"stale","unknown":1,"PROCESS_NAME":"dns"}],"extra":{"x":[1]}})");
  ASSERT_TRUE(snap) << snap.error().message();
  auto s = summarizeSnapshot(*snap);
  ostrel::base::JsonWriter w;
  ostrel::dashboard::writeDesktopSocket(w, s.endpoints.at(0));
  EXPECT_EQ(w.text(), R"({"protocol":"udp","local_addr":"127.0.0.1","local_port":53,"remote_addr":"","remote_port":0,)"
                      R"("state":"","pid":7,"process_name":"dns","exe_path":"","scope":"loopback",)"
                      R"("fingerprint":"udp|127.0.0.1|53||0|7"})");
}

TEST(DesktopSummary, ValuesOfTheWrongTypeAreNotASnapshot) {
  // Empty input, a non-object, wrong value types, a fractional pid and trailing text are all
  // refused.
  for (std::string body :
       {"", "[]", "{\"sockets\":[1]}", "{\"hostname\":5}", "{\"metrics\":{\"duration_ms\":\"1\"}}",
        "{\"metrics\":{\"stage_duration_ms\":{\"a\":true}}}", "{\"sockets\":[{\"pid\":1.5}]}", "{} x"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeDesktopSnapshot(body));
  }
  // null at the top level, for sockets or metrics, or as a socket entry is accepted as empty.
  for (std::string body : {"null", "{}", "{\"sockets\":null,\"metrics\":null}", "{\"sockets\":[null]}"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(decodeDesktopSnapshot(body));
  }
}

}  // namespace
