/*
 * Tests socket fingerprints and the JSON written for snapshots and events. Timestamps are built
 * from a fixed UTC midnight, so the expected text is exact and pins key order, which empty
 * optional keys are dropped, number and time formatting, and escaping. It also checks that
 * writeJsonInPieces joins to the same text as toJson and emits no piece when encoding fails.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace ostrel::core {
namespace {

using namespace std::chrono;

// at(8, 500000000) prints as "...T00:00:08.5Z", because trailing zeros of the fraction are
// dropped.
base::Time at(int secs, int nanos = 0) {
  return base::Time{sys_days{year{2026} / 8 / 14}} + seconds{secs} + nanoseconds{nanos};
}

// Socket's positional fields are protocol, local address, local port, remote address, remote port,
// state, pid, process name, exe path and scope.
Socket udp(const char* addr, int port, int pid) {
  return Socket{"udp", addr, port, "", 0, "LISTENING", pid, "", "", "all_interfaces"};
}

// The fingerprint is protocol|local addr|local port|remote addr|remote port|pid. State and process
// name are not part of it, so a socket whose state changes keeps its identity.
TEST(Fingerprint, JoinsTheSixIdentityFields) {
  EXPECT_EQ(udp("0.0.0.0", 5353, 2412).fingerprint(), "udp|0.0.0.0|5353||0|2412");
  EXPECT_EQ(udp("::", 500, 4).fingerprint(), "udp|::|500||0|4");
  Socket tcp{"tcp", "192.168.1.20", 50512, "203.0.113.7", 443, "ESTABLISHED", 9120, "x", "y", "specific_interface"};
  EXPECT_EQ(tcp.fingerprint(), "tcp|192.168.1.20|50512|203.0.113.7|443|9120");
  Socket moved = tcp;
  moved.state = "CLOSE_WAIT";
  moved.processName = "other";
  EXPECT_EQ(moved.fingerprint(), tcp.fingerprint());
}

TEST(SnapshotJson, ADeviceAndADeletedImageFollowTheScopeAndTellRowsApart) {
  Socket bound = udp("0.0.0.0", 67, 300);
  bound.device = "eth0";
  bound.exeDeleted = true;
  // A device set on the socket is added as a seventh field, so the same port bound on two devices
  // gives two distinct rows.
  EXPECT_EQ(bound.fingerprint(), "udp|0.0.0.0|67||0|300|eth0");
  Socket other = bound;
  other.device = "lo";
  EXPECT_NE(other.fingerprint(), bound.fingerprint());
  base::JsonWriter w;
  writeSocket(w, bound);
  EXPECT_EQ(w.take(), R"({"protocol":"udp","local_addr":"0.0.0.0","local_port":67,"state":"LISTENING","pid":300,)"
                      R"("scope":"all_interfaces","device":"eth0","exe_deleted":true})");
}

// An empty remote address, a zero remote port, an empty process name and exe path, and empty
// gauges and collector are all left out. stage_duration_ms comes out sorted by key, not in
// insertion order.
TEST(SnapshotJson, OmitsEmptyOptionalKeys) {
  Snapshot s = newSnapshot("host", {});
  s.capturedAt = at(9);
  s.metrics.startedAt = at(8, 500000000);
  s.metrics.finishedAt = at(9);
  s.metrics.durationMs = 500;
  s.metrics.stageDurationMs = {{"socket_collection", 1.047}, {"hostname_lookup", 0.25}};
  auto compact = toJson(s, false);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, R"({"captured_at":"2026-08-14T00:00:09Z","platform":"windows","hostname":"host","sockets":[],)"
                      R"("metrics":{"started_at":"2026-08-14T00:00:08.5Z","finished_at":"2026-08-14T00:00:09Z",)"
                      R"("duration_ms":500,"stage_duration_ms":{"hostname_lookup":0.25,"socket_collection":1.047},)"
                      R"("socket_count":0,"attributed_count":0,"unattributed_count":0}})");
}

TEST(SnapshotJson, SocketFieldsInOrderWithOmissions) {
  Snapshot s;
  s.capturedAt = at(0, 123456700);
  s.platform = "windows";
  s.hostname = "h";
  s.sockets = {
      Socket{"tcp", "0.0.0.0", 80, "0.0.0.0", 0, "LISTENING", 0, "", "", "all_interfaces"},
      Socket{"tcp", "10.0.0.5", 443, "10.0.0.9", 50000, "ESTABLISHED", 7, "a&b", "C:\\a&b.exe", "specific_interface"},
  };
  s.metrics.gauges = {{"windows_udp4_rows", 0}, {"windows_tcp4_rows", 2}};
  s.metrics.collector = "windows_iphelper";
  auto text = toJson(s, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "captured_at": "2026-08-14T00:00:00.1234567Z",
  "platform": "windows",
  "hostname": "h",
  "sockets": [
    {
      "protocol": "tcp",
      "local_addr": "0.0.0.0",
      "local_port": 80,
      "remote_addr": "0.0.0.0",
      "state": "LISTENING",
      "pid": 0,
      "scope": "all_interfaces"
    },
    {
      "protocol": "tcp",
      "local_addr": "10.0.0.5",
      "local_port": 443,
      "remote_addr": "10.0.0.9",
      "remote_port": 50000,
      "state": "ESTABLISHED",
      "pid": 7,
      "process_name": "a\u0026b",
      "exe_path": "C:\\a\u0026b.exe",
      "scope": "specific_interface"
    }
  ],
  "metrics": {
    "started_at": "1970-01-01T00:00:00Z",
    "finished_at": "1970-01-01T00:00:00Z",
    "duration_ms": 0,
    "stage_duration_ms": {},
    "gauges": {
      "windows_tcp4_rows": 2,
      "windows_udp4_rows": 0
    },
    "collector": "windows_iphelper",
    "socket_count": 0,
    "attributed_count": 0,
    "unattributed_count": 0
  }
})");
}

// old_state and new_state are written only when they are non-empty, just before the fingerprint.
TEST(EventJson, StatesOnlyForStateChanges) {
  Event opened{"socket_opened", at(1), udp("::", 500, 4), "", "", "udp|::|500||0|4"};
  EXPECT_EQ(
      *toJson(opened, false),
      R"({"type":"socket_opened","at":"2026-08-14T00:00:01Z","socket":{"protocol":"udp","local_addr":"::",)"
      R"("local_port":500,"state":"LISTENING","pid":4,"scope":"all_interfaces"},"fingerprint":"udp|::|500||0|4"})");
  Event changed{"socket_state_changed", at(1), udp("::", 500, 4), "SYN_SENT", "ESTABLISHED", "f"};
  auto text = *toJson(changed, false);
  EXPECT_NE(text.find(R"("old_state":"SYN_SENT","new_state":"ESTABLISHED","fingerprint":"f"})"), std::string::npos);
}

// A NaN cannot be written as JSON. writeJsonInPieces must find that out before it hands any piece
// to the callback.
TEST(SnapshotJson, NaNIsAnEncodingError) {
  Snapshot s;
  s.metrics.durationMs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(toJson(s, false));
  int pieces = 0;
  EXPECT_FALSE(writeJsonInPieces(s, false, [&](std::string_view) { ++pieces; }));
  EXPECT_EQ(pieces, 0) << "nothing written before the failure is known";
}

// Written in pieces, a capture larger than a piece reads exactly as the whole text.
TEST(SnapshotJson, InPiecesTheTextIsTheSameAsWhole) {
  Snapshot s;
  s.capturedAt = at(5);
  s.hostname = "host";
  s.metrics.stageDurationMs["stage"] = 1.5;
  // 2000 sockets make the text larger than one piece, so the output has to span more than two
  // pieces.
  for (int i = 0; i < 2000; ++i) s.sockets.push_back(udp("0.0.0.0", 1000 + i, i));
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "indented" : "compact");
    std::string joined;
    int pieces = 0;
    ASSERT_TRUE(writeJsonInPieces(s, pretty, [&](std::string_view piece) {
      joined += piece;
      ++pieces;
    }));
    EXPECT_EQ(joined, *toJson(s, pretty));
    EXPECT_GT(pieces, 2);
  }
}

}  // namespace
}  // namespace ostrel::core
