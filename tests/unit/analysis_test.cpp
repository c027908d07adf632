// The exposure report: scores and severities, port profiles, counts, posture, drift
// and the report's JSON form.

#include "exposure/analysis.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace ostrel::exposure {
namespace {

using core::Socket;
using namespace std::chrono;

// Every socket built here has an empty remote end and the same process name and executable. Cases
// differ only in protocol, local address, port, state and scope. The default pid of 42 makes the
// socket count as attributed.
Socket sock(const char* protocol, const char* address, int64_t port, const char* state, const char* scope,
            int64_t pid = 42) {
  // The positional order is protocol, local address, local port, remote address, remote port,
  // state, pid, process name, executable, scope; the attribution test below clears the eighth and
  // ninth through processName and exePath.
  return Socket{protocol, address, port, "", 0, state, pid, "svc", "/usr/bin/svc", scope};
}

// The capture time, platform and host name are fixed and the metrics stay default, so an analysis
// result depends only on the sockets passed in.
core::Snapshot snapshotOf(std::vector<Socket> sockets) {
  core::Snapshot s;
  s.capturedAt = base::Time{sys_days{year{2026} / 8 / 14}};
  s.platform = "windows";
  s.hostname = "h";
  s.sockets = std::move(sockets);
  return s;
}

// Listed ports get a service name. Every other port falls into a range: up to 1023 is system, 1024
// to 49151 is registered, 49152 and up is ephemeral. The pairs 1023/1024 and 49151/49152 pin both
// range edges.
TEST(PortProfile, KnownServicesAndRanges) {
  struct Case {
    int64_t port;
    const char* want;
  } cases[] = {
      {22, "SSH remote shell"},
      {53, "DNS service"},
      {80, "HTTP web service"},
      {135, "Windows RPC endpoint mapper"},
      {139, "NetBIOS session service"},
      {443, "HTTPS web service"},
      {445, "SMB file sharing"},
      {3306, "MySQL database"},
      {3389, "Remote Desktop"},
      {5432, "PostgreSQL database"},
      {6379, "Redis database"},
      {27017, "MongoDB database"},
      // Sensitive, but profiled by range.
      {21, "Well-known system port"},
      {23, "Well-known system port"},
      {1433, "Registered or application port"},
      {5900, "Registered or application port"},
      {5985, "Registered or application port"},
      {5986, "Registered or application port"},
      {0, "Well-known system port"},
      {1023, "Well-known system port"},
      {1024, "Registered or application port"},
      {49151, "Registered or application port"},
      {49152, "Ephemeral or dynamic port"},
      {65535, "Ephemeral or dynamic port"},
  };
  // Streaming the port into the failure message makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(portProfile(c.port), c.want) << c.port;
}

// Each row analyzes a one-socket snapshot with no baseline. The rows show the grades: 445 on all
// interfaces scores 80 (Critical), another port on all interfaces scores 50 (High), and loopback
// or unknown scope scores 40 (Medium). A specific interface or a non-listening state gives no
// finding. Lower-case "listen" still counts as listening, but the scope "ALL_INTERFACES" in
// capitals is read as Unknown.
TEST(AnalyzeSnapshot, ScoresSeveritiesAndFindings) {
  struct Case {
    Socket socket;
    int64_t score;  // 0: no finding
    const char* severity;
    const char* profile;
    const char* summary;
    const char* scopeName;
  } cases[] = {
      {sock("tcp", "0.0.0.0", 445, "LISTENING", "all_interfaces"), 80, "Critical", "SMB file sharing",
       "TCP/445 on 0.0.0.0 is AllInterfaces", "AllInterfaces"},
      {sock("udp", "0.0.0.0", 5353, "LISTENING", "all_interfaces"), 50, "High", "Registered or application port",
       "UDP/5353 on 0.0.0.0 is AllInterfaces", "AllInterfaces"},
      {sock("tcp", "::", 8080, "listen", "all_interfaces"), 50, "High", "Registered or application port",
       "TCP/8080 on :: is AllInterfaces", "AllInterfaces"},
      {sock("tcp", "127.0.0.1", 3389, "LISTENING", "loopback"), 40, "Medium", "Remote Desktop",
       "TCP/3389 on 127.0.0.1 is Loopback", "Loopback"},
      {sock("tcp", "*", 23, "LISTENING", "unknown"), 40, "Medium", "Well-known system port", "TCP/23 on * is Unknown",
       "Unknown"},
      {sock("tcp", "192.168.1.5", 8080, "LISTENING", "specific_interface"), 0, "", "", "", ""},
      {sock("tcp", "0.0.0.0", 445, "ESTABLISHED", "all_interfaces"), 0, "", "", "", ""},
      {sock("tcp", "0.0.0.0", 3389, "TIME_WAIT", "all_interfaces"), 0, "", "", "", ""},
      {sock("tcp", "0.0.0.0", 3389, "LISTENING", "ALL_INTERFACES"), 40, "Medium", "Remote Desktop",
       "TCP/3389 on 0.0.0.0 is Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    // With no baseline and connections left out of drift, only the findings carry anything.
    auto r = analyzeSnapshot(std::nullopt, false, snapshotOf({c.socket}));
    std::string label = c.socket.fingerprint() + " " + c.socket.state;
    if (c.score == 0) {
      EXPECT_TRUE(r.findings.empty()) << label;
      continue;
    }
    // ASSERT returns from the whole test, so findings[0] is never read from an empty vector.
    ASSERT_EQ(r.findings.size(), 1u) << label;
    const ExposureFinding& f = r.findings[0];
    EXPECT_EQ(f.score, c.score) << label;
    EXPECT_EQ(f.severity, c.severity) << label;
    EXPECT_EQ(f.portProfile, c.profile) << label;
    // The summary reads "PROTOCOL/port on address is Scope", with the protocol in capitals and the
    // scope in the same form as bindingScope.
    EXPECT_EQ(f.summary, c.summary) << label;
    EXPECT_EQ(f.bindingScope, c.scopeName) << label;
    // The state is copied as given, so "listen" stays lower-case in the finding.
    EXPECT_EQ(f.state, c.socket.state) << label;
    // The recommendation text is the same whatever the grade.
    EXPECT_EQ(f.recommendation, "Confirm this listener has an owner and expected network exposure.");
  }
}

// criticalCount and highCount count Critical and High findings. In these rows exposedCount matches
// the listeners on all interfaces, so the mixed row gives 2. Any critical finding makes the
// posture "Attention required". High with no critical makes it "Watch closely". A Medium finding
// alone leaves it "Stable", as does an established connection on all interfaces, which adds
// nothing.
TEST(AnalyzeSnapshot, CountsAndPosture) {
  Socket critical = sock("tcp", "0.0.0.0", 445, "LISTENING", "all_interfaces");
  Socket high = sock("udp", "0.0.0.0", 5353, "LISTENING", "all_interfaces");
  Socket medium = sock("tcp", "127.0.0.1", 3389, "LISTENING", "loopback");
  Socket quiet = sock("tcp", "192.168.1.5", 8080, "LISTENING", "specific_interface");
  Socket exposedConnection = sock("tcp", "0.0.0.0", 445, "ESTABLISHED", "all_interfaces");
  struct Case {
    std::vector<Socket> sockets;
    int64_t criticalCount, highCount, exposedCount;
    size_t findings;
    const char* posture;
  } cases[] = {
      {{}, 0, 0, 0, 0, "Stable"},
      {{critical}, 1, 0, 1, 1, "Attention required"},
      {{high}, 0, 1, 1, 1, "Watch closely"},
      {{medium}, 0, 0, 0, 1, "Stable"},
      {{quiet, medium}, 0, 0, 0, 1, "Stable"},
      {{exposedConnection}, 0, 0, 0, 0, "Stable"},
      {{high, medium, critical, quiet, exposedConnection}, 1, 1, 2, 3, "Attention required"},
  };
  for (const auto& c : cases) {
    auto r = analyzeSnapshot(std::nullopt, false, snapshotOf(c.sockets));
    EXPECT_EQ(r.criticalCount, c.criticalCount) << c.posture;
    EXPECT_EQ(r.highCount, c.highCount) << c.posture;
    EXPECT_EQ(r.exposedCount, c.exposedCount) << c.posture;
    EXPECT_EQ(r.findings.size(), c.findings) << c.posture;
    EXPECT_EQ(r.posture, c.posture);
    // Without a baseline, drift stays empty and the mode is "listeners" in every row.
    EXPECT_TRUE(r.drift.empty());
    EXPECT_EQ(r.driftCount, 0);
    EXPECT_EQ(r.mode, "listeners");
  }
  // Findings keep the snapshot's order.
  auto r = analyzeSnapshot(std::nullopt, false, snapshotOf({high, medium, critical}));
  ASSERT_EQ(r.findings.size(), 3u);
  // The order follows the input, not the grade: the High finding comes first and the Critical one
  // last.
  EXPECT_EQ(r.findings[0].port, 5353);
  EXPECT_EQ(r.findings[1].port, 3389);
  EXPECT_EQ(r.findings[2].port, 445);
}

// Attribution counts every socket, connections included. Here total is 2 and only the connection
// has a non-zero pid, so withPid is 1 and the status is "partial".
TEST(AnalyzeSnapshot, AttributionCoversEverySocket) {
  Socket unattributed = sock("tcp", "0.0.0.0", 8080, "LISTENING", "all_interfaces", 0);
  unattributed.processName = "";
  unattributed.exePath = "";
  Socket connection = sock("tcp", "192.168.1.5", 50000, "ESTABLISHED", "specific_interface", 7);
  auto r = analyzeSnapshot(std::nullopt, false, snapshotOf({unattributed, connection}));
  EXPECT_EQ(r.attribution.total, 2);
  EXPECT_EQ(r.attribution.withPid, 1);
  EXPECT_EQ(r.attribution.status, "partial");
  // The pid-0 listener still yields a finding. Its empty pid, process name and executable are
  // passed through as they are rather than dropped.
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].pid, 0);
  EXPECT_EQ(r.findings[0].processName, "");
  EXPECT_EQ(r.findings[0].executable, "");
}

TEST(AnalyzeSnapshot, NewExposedDriftRaisesHighCount) {
  Socket kept = sock("tcp", "127.0.0.1", 3389, "LISTENING", "loopback");
  Socket newExposed = sock("tcp", "0.0.0.0", 8080, "LISTENING", "all_interfaces", 77);
  Socket newExposedSensitive = sock("tcp", "0.0.0.0", 22, "LISTENING", "all_interfaces", 78);
  Socket newLoopback = sock("tcp", "127.0.0.1", 5432, "LISTENING", "loopback");
  Socket gone = sock("tcp", "0.0.0.0", 9000, "LISTENING", "all_interfaces", 5);
  Socket newConnection = sock("tcp", "0.0.0.0", 50000, "ESTABLISHED", "all_interfaces", 9);
  auto baseline = snapshotOf({kept, gone});
  auto current = snapshotOf({kept, newExposed, newExposedSensitive, newLoopback, newConnection});

  // The false argument keeps connections out of the drift comparison, so newConnection is ignored
  // here.
  auto r = analyzeSnapshot(baseline, false, current);
  // Findings: 8080 High, 22 Critical, 3389 and 5432 Medium. Drift: 22, 8080, 5432 new,
  // 9000 removed; the two new ones on all interfaces add to the high count, whatever
  // their own grade.
  EXPECT_EQ(r.driftCount, 4);
  ASSERT_EQ(r.drift.size(), 4u);
  // The new SSH listener comes first among the new entries, and the one removed entry comes after
  // them.
  EXPECT_EQ(r.drift[0].port, 22);
  EXPECT_EQ(r.drift[3].change, "Removed");
  EXPECT_EQ(r.criticalCount, 1);
  // The 1 is the High finding on 8080. The 2 are the new drift entries on all interfaces, 22 and
  // 8080. So 22 counts once as Critical through its finding and once more in highCount through
  // drift.
  EXPECT_EQ(r.highCount, 1 + 2);
  EXPECT_EQ(r.posture, "Attention required");

  // Connections change the drift, never the findings. The new connection is bound to
  // all interfaces but, not being a listener, is only graded Info; it still counts.
  auto transient = analyzeSnapshot(baseline, true, current);
  // Comparing whole vectors needs field-by-field equality of ExposureFinding, so any field that
  // the flag changed would show up here.
  EXPECT_EQ(transient.findings, r.findings);
  // The count is 5: the earlier 4 plus the new connection.
  EXPECT_EQ(transient.driftCount, 5);
  // The new connection is the third new entry on all interfaces, which raises the drift part of
  // highCount from 2 to 3.
  EXPECT_EQ(transient.highCount, 1 + 3);

  // Only new endpoints on all interfaces count, not removed ones.
  auto onlyRemoved = analyzeSnapshot(baseline, false, snapshotOf({kept}));
  EXPECT_EQ(onlyRemoved.driftCount, 1);
  // Port 9000 was on all interfaces, but a removed entry adds nothing to highCount. The kept
  // loopback finding is only Medium, so the posture stays Stable.
  EXPECT_EQ(onlyRemoved.highCount, 0);
  EXPECT_EQ(onlyRemoved.posture, "Stable");

  // A drift-only high count moves the posture.
  auto driftOnly = analyzeSnapshot(snapshotOf({}), true, snapshotOf({newConnection}));
  EXPECT_TRUE(driftOnly.findings.empty());
  EXPECT_EQ(driftOnly.highCount, 1);
  EXPECT_EQ(driftOnly.posture, "Watch closely");
}

// The top-level keys are camelCase and a finding's keys are capitalized, and both sets come out in
// byte order. Keys are written even when their values are empty.
TEST(AnalysisJson, KeysInByteOrderAndAlwaysPresent) {
  Socket unattributed = sock("tcp", "0.0.0.0", 445, "LISTENING", "all_interfaces", 0);
  unattributed.processName = "";
  unattributed.exePath = "";
  // Taking the time before the analysis shows that analyzedAtUtc is the analysis time, not the
  // snapshot's fixed capture time.
  base::Time before = base::nowUtc();
  // The baseline is empty but present, so the one new listener becomes a single drift entry.
  auto r = analyzeSnapshot(snapshotOf({}), false, snapshotOf({unattributed}));
  base::JsonWriter w;
  writeAnalysisReport(w, r);
  // The writer's error flag is checked before its text is parsed.
  ASSERT_FALSE(w.error());
  // A boost::json object keeps keys in insertion order, so iterating over it gives the order the
  // writer used.
  auto report = boost::json::parse(w.text()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : report) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analyzedAtUtc", "attribution", "criticalCount", "drift", "driftCount",
                                            "exposedCount", "findings", "highCount", "mode", "narrative", "posture"}));
  auto analyzedAt = base::parseRfc3339(std::string(report.at("analyzedAtUtc").as_string()));
  ASSERT_TRUE(analyzedAt);
  EXPECT_GE(*analyzedAt, before);
  EXPECT_EQ(report.at("narrative").as_string(),
            "Native nAI summary is generated from listener scope, sensitive ports, and process attribution.");
  // With one socket and no pid at all the status is "unavailable", whereas some-but-not-all
  // attributed gave "partial" above.
  EXPECT_EQ(report.at("attribution").at("status").as_string(), "unavailable");
  ASSERT_EQ(report.at("drift").as_array().size(), 1u);
  const auto& finding = report.at("findings").as_array().at(0).as_object();
  keys.clear();
  for (const auto& kv : finding) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"BindingScope", "Executable", "LocalAddress", "Pid", "Port", "PortProfile",
                                            "ProcessName", "Protocol", "Recommendation", "Score", "Severity", "State",
                                            "Summary"}));
  // An empty executable and a zero pid are still written, not left out.
  EXPECT_EQ(finding.at("Executable").as_string(), "");
  EXPECT_EQ(finding.at("Pid").as_int64(), 0);
  EXPECT_EQ(finding.at("Score").as_int64(), 80);

  // With no baseline and no sockets, the arrays must still appear as [] and the counts as 0.
  base::JsonWriter empty;
  writeAnalysisReport(empty, analyzeSnapshot(std::nullopt, false, snapshotOf({})));
  // A single substring pins both the empty values and the fact that these keys sit next to each
  // other in that order. The full text is printed on failure.
  EXPECT_NE(empty.text().find(R"("drift":[],"driftCount":0,"exposedCount":0,"findings":[],"highCount":0,)"),
            std::string::npos)
      << empty.text();
}

}  // namespace
}  // namespace ostrel::exposure
