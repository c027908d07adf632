// A capture from recorded IP Helper table buffers and from rows of a source of our own:
// conversion, order, timings and failures.

#include "collector/collect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

#include "collector/iphelper_tables.h"

namespace ostrel::collector {
namespace {

// Little-endian table buffers as the IP Helper calls fill them.
struct TableBuilder {
  // The first four bytes are the table's row count, which row() rewrites after each row, so a
  // fresh builder is an empty table with a zero count.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);
  uint32_t rows = 0;
  // Appends v lowest byte first, so 0x01020304 is stored as 04 03 02 01.
  TableBuilder& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  TableBuilder& addr6(std::array<uint8_t, 16> a) {
    bytes.insert(bytes.end(), a.begin(), a.end());
    return *this;
  }
  // Call this once a row's fields are appended. It only bumps the count in the header and never
  // checks the row's length.
  TableBuilder& row() {
    ++rows;
    std::memcpy(bytes.data(), &rows, 4);  // the machines we build for are little-endian
    return *this;
  }
};

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return a | b << 8 | c << 16 | static_cast<uint32_t>(d) << 24;
}
// Swaps the port's two bytes into the low half of a 32-bit value, so its first two bytes in memory
// are in network order: 443 (0x01BB) becomes 0x0000BB01, stored as 01 BB 00 00.
uint32_t port(uint16_t p) { return static_cast<uint32_t>((p >> 8) | ((p & 0xFF) << 8)); }
// The IPv6 loopback ::1: fifteen zero bytes, then a 1.
std::array<uint8_t, 16> loop6() {
  std::array<uint8_t, 16> a{};
  a[15] = 1;
  return a;
}

// Answers both table calls from prepared buffers and counts every call, so tests can check how
// many size queries and fill calls a capture makes.
struct FakeTables : IpHelperTableSource {
  std::map<std::pair<bool, uint32_t>, std::vector<uint8_t>> tables;  // (tcp?, family) -> buffer
  // For each (tcp?, family) key, a code to return instead of answering: sizeCode replaces the size
  // query's answer and fillCode replaces the fill call's.
  std::map<std::pair<bool, uint32_t>, uint32_t> sizeCode, fillCode;
  std::optional<std::string> host = "desk-01";
  // Incremented by every table call, whether a size query or a fill, and whatever it returns.
  int calls = 0;

  // Shared by both table calls. A null buffer is a size query; any other buffer is a fill call,
  // with *size as the room it gives.
  uint32_t answer(bool tcp, void* buffer, uint32_t* size, uint32_t family) {
    ++calls;
    auto key = std::make_pair(tcp, family);
    // operator[] inserts an empty buffer for a key no test set, so a missing table behaves as an
    // empty one.
    const auto& t = tables[key];
    if (!buffer) {
      if (sizeCode.contains(key)) return sizeCode[key];
      *size = static_cast<uint32_t>(t.size());
      // An empty table answers the size query with success and size 0. A non-empty one reports its
      // size together with kErrorInsufficientBuffer.
      return t.empty() ? 0 : kErrorInsufficientBuffer;
    }
    if (fillCode.contains(key)) return fillCode[key];
    // If the table grew since the size query, this reports the new size and asks again instead of
    // copying.
    if (*size < t.size()) {
      *size = static_cast<uint32_t>(t.size());
      return kErrorInsufficientBuffer;
    }
    // On success, *size is left as the caller gave it.
    std::memcpy(buffer, t.data(), t.size());
    return 0;
  }
  // Fails the test unless the capture asks for kTcpTableOwnerPidAll. The sorted flag is ignored.
  uint32_t extendedTcpTable(void* b, uint32_t* s, bool, uint32_t family, uint32_t cls) override {
    EXPECT_EQ(cls, kTcpTableOwnerPidAll);
    return answer(true, b, s, family);
  }
  uint32_t extendedUdpTable(void* b, uint32_t* s, bool, uint32_t family, uint32_t cls) override {
    EXPECT_EQ(cls, kUdpTableOwnerPid);
    return answer(false, b, s, family);
  }
  std::optional<std::string> hostName() override { return host; }
};

// Opening pid 4 fails, so its sockets keep their pid but get no name. Any other pid opens as a
// handle equal to the pid and is named procN.exe after it.
struct NamedQueries : ProcessQueries {
  std::optional<Handle> openLimited(int64_t pid) override {
    return pid == 4 ? std::nullopt : std::optional<Handle>(pid);
  }
  std::optional<std::string> imagePath(Handle h) override { return "C:\\bin\\proc" + std::to_string(h) + ".exe"; }
  void close(Handle) override {}
  // The probe reports no process as alive.
  bool probe(int64_t) override { return false; }
};

// Four tables: three TCP IPv4 rows and one row in each of the others.
struct Fixture {
  FakeTables tables;
  NamedQueries queries;
  ProcessMetadataCache cache;
  Sources sources() { return Sources{tables, queries, cache}; }

  Fixture() {
    TableBuilder tcp4;
    // A TCP IPv4 row has six fields: state, local address, local port, remote address, remote port
    // and pid. This row listens on all addresses at port 443 with pid 100.
    tcp4.u32(2).u32(ip4(0, 0, 0, 0)).u32(port(443)).u32(0).u32(0).u32(100).row();
    // State 5 comes out as ESTABLISHED. The row is owned by pid 4, which NamedQueries cannot open.
    tcp4.u32(5).u32(ip4(10, 0, 0, 5)).u32(port(80)).u32(ip4(10, 0, 0, 9)).u32(port(50000)).u32(4).row();
    // State 13 has no name in the expected output (UNKNOWN_13), and its pid of 0 makes it the one
    // unattributed socket.
    tcp4.u32(13).u32(ip4(127, 0, 0, 2)).u32(port(80)).u32(ip4(127, 0, 0, 1)).u32(port(1)).u32(0).row();
    TableBuilder udp4;
    // A UDP IPv4 row has three fields: local address, local port and pid.
    udp4.u32(ip4(0, 0, 0, 0)).u32(port(53)).u32(100).row();
    TableBuilder udp6;
    // A UDP IPv6 row adds a scope id after the 16-byte address, before the port.
    udp6.addr6(loop6()).u32(0).u32(port(53)).u32(200).row();
    TableBuilder tcp6;
    // A TCP IPv6 row holds local address, local scope, local port, remote address, remote scope,
    // remote port, state and pid.
    tcp6.addr6(std::array<uint8_t, 16>{}).u32(0).u32(port(8080)).addr6({}).u32(0).u32(0).u32(2).u32(200).row();
    tables.tables[{true, kFamilyIPv4}] = tcp4.bytes;
    tables.tables[{false, kFamilyIPv4}] = udp4.bytes;
    tables.tables[{true, kFamilyIPv6}] = tcp6.bytes;
    tables.tables[{false, kFamilyIPv6}] = udp6.bytes;
  }
};

TEST(Collect, ConvertsSortsAndCounts) {
  Fixture f;
  // A default Context is not cancelled, so all four tables are read.
  auto snap = captureSnapshot(base::Context(), f.sources());
  ASSERT_TRUE(snap) << snap.error().message();
  std::vector<std::string> got;
  // Joins each socket's fields into one line. An empty process name shows up as two spaces in a
  // row.
  for (const auto& s : snap->sockets)
    got.push_back(s.protocol + " " + s.localAddr + ":" + std::to_string(s.localPort) + " " + s.remoteAddr + ":" +
                  std::to_string(s.remotePort) + " " + s.state + " " + std::to_string(s.pid) + " " + s.processName +
                  " " + s.scope);
  // The tables were filled in tcp4, udp4, tcp6, udp6 order, but the expected list runs by
  // protocol, then local port, then local address, so tcp6 :::8080 comes before any udp row. UDP
  // rows have an empty remote address and read as LISTENING.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "tcp 10.0.0.5:80 10.0.0.9:50000 ESTABLISHED 4  specific_interface",
                     "tcp 127.0.0.2:80 127.0.0.1:1 UNKNOWN_13 0  loopback",
                     "tcp 0.0.0.0:443 0.0.0.0:0 LISTENING 100 proc100 all_interfaces",
                     "tcp :::8080 :::0 LISTENING 200 proc200 all_interfaces",
                     "udp 0.0.0.0:53 :0 LISTENING 100 proc100 all_interfaces",
                     "udp ::1:53 :0 LISTENING 200 proc200 loopback",
                 }));
  // Third in the sorted list is pid 100's listener on port 443, whose path comes from
  // NamedQueries.
  EXPECT_EQ(snap->sockets[2].exePath, "C:\\bin\\proc100.exe");
  EXPECT_EQ(snap->hostname, "desk-01");
  EXPECT_EQ(snap->platform, "windows");
  const auto& m = snap->metrics;
  // Six rows in all. The pids are 100, 4, 0, 200, 100 and 200, and only the tcp4 row with pid 0 is
  // unattributed.
  EXPECT_EQ(m.socketCount, 6);
  EXPECT_EQ(m.attributedCount, 5) << "pid 4 without a name still counts";
  EXPECT_EQ(m.unattributedCount, 1);
  EXPECT_EQ(m.collector, "windows_iphelper");
  EXPECT_EQ(
      m.gauges,
      (std::map<std::string, double>{
          {"windows_tcp4_rows", 3}, {"windows_tcp6_rows", 1}, {"windows_udp4_rows", 1}, {"windows_udp6_rows", 1}}));
  // Seven stage timings are recorded for this source.
  EXPECT_EQ(m.stageDurationMs.size(), 7u);
  EXPECT_LE(m.startedAt, m.finishedAt);
  // capturedAt is set no earlier than the end of the measured stages.
  EXPECT_LE(m.finishedAt, snap->capturedAt);
  EXPECT_EQ(f.tables.calls, 8) << "a size query and one fill call per table";
}

// A source that gives rows as they are, with what the IP Helper's rows cannot hold
// (devices, connected UDP peers), and finds owners apart from the tables, as the Linux
// one does.
struct RowTables : TableSource {
  // Indexed by TableKind. readTable hands back a copy of the chosen entry, with its rows and its
  // device names.
  SocketTable tables[kTableKinds];
  const CaptureNames& names() const override { return kNames; }
  bool ownersFoundApart() const override { return true; }
  // Never fails and ignores the reads, so every difference in the snapshot comes from the rows
  // themselves.
  base::Result<void> readTable(TableKind kind, CaptureReads&, SocketTable& out) override {
    out = tables[kind];
    return {};
  }
  std::optional<std::string> hostName() override { return "box"; }
  // Gives the platform, the collector, the four stage and row-gauge names in table order, and the
  // normalising stage, which the test then finds in the snapshot.
  static constexpr CaptureNames kNames{"linux",
                                       "test_collector",
                                       {"tcp4_stage", "udp4_stage", "tcp6_stage", "udp6_stage"},
                                       {"tcp4_rows", "udp4_rows", "tcp6_rows", "udp6_rows"},
                                       "normalize_stage"};
};

// Builds a listening TCP or unconnected UDP IPv4 row. Fields not set here keep SocketRow's
// defaults.
SocketRow row4(Protocol protocol, std::array<uint8_t, 4> local, uint16_t localPort, uint32_t pid) {
  SocketRow r;
  r.protocol = protocol;
  std::copy(local.begin(), local.end(), r.localAddr.begin());
  r.localPort = localPort;
  r.pid = pid;
  if (protocol == Protocol::tcp) r.state = TcpState::listening;
  return r;
}

// Takes the row by value and returns a changed copy. UDP rows are marked connected; TCP rows
// become established.
SocketRow connectedTo(SocketRow r, std::array<uint8_t, 4> remote, uint16_t remotePort) {
  std::copy(remote.begin(), remote.end(), r.remoteAddr.begin());
  r.remotePort = remotePort;
  r.connected = r.protocol == Protocol::udp;
  if (r.protocol == Protocol::tcp) r.state = TcpState::established;
  return r;
}

// Sets the device index, which the table's device list maps to a name.
SocketRow boundTo(SocketRow r, uint32_t device) {
  r.device = device;
  return r;
}

// Only pids in alive pass the probe.
struct LiveQueries : NamedQueries {
  std::set<int64_t> alive;
  bool probe(int64_t pid) override { return alive.contains(pid); }
};

TEST(Collect, DevicesPeersAndOwnersThatExited) {
  RowTables tables;
  LiveQueries queries;
  queries.alive = {100};
  ProcessMetadataCache cache;
  // Device indexes, each named by the device lists of the tables below.
  constexpr uint32_t kLo = 1, kEth0 = 2;
  tables.tables[kUdp4Table] = {{connectedTo(row4(Protocol::udp, {127, 0, 0, 1}, 5000, 100), {127, 0, 0, 1}, 53),
                                boundTo(row4(Protocol::udp, {0, 0, 0, 0}, 67, 300), kEth0),  // its owner has exited
                                boundTo(row4(Protocol::udp, {0, 0, 0, 0}, 68, 100), kLo)},
                               {{kLo, "lo"}, {kEth0, "eth0"}}};
  // The listener on 8080 also belongs to the exited pid 300.
  tables.tables[kTcp4Table].rows = {row4(Protocol::tcp, {0, 0, 0, 0}, 8080, 300)};
  SocketRow scoped6;
  scoped6.protocol = Protocol::udp;
  scoped6.family = Family::ipv6;
  scoped6.localAddr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The link-local address's scope is eth0's index. It prints as %2 after the address, while the
  // device prints by name.
  scoped6.localScope = kEth0;
  scoped6.device = kEth0;
  scoped6.localPort = 546;
  tables.tables[kUdp6Table] = {{scoped6}, {{kEth0, "eth0"}}};
  auto snap = captureSnapshot(base::Context(), Sources{tables, queries, cache});
  ASSERT_TRUE(snap) << snap.error().message();
  std::vector<std::string> got;
  for (const auto& s : snap->sockets)
    got.push_back(s.protocol + " " + s.localAddr + ":" + std::to_string(s.localPort) + "%" + s.device + " " +
                  s.remoteAddr + ":" + std::to_string(s.remotePort) + " " + s.state + " " + std::to_string(s.pid) +
                  " " + s.processName + " " + s.scope);
  // Pid 300 fails the probe, so both of its rows come out with pid 0 and no name. A connected UDP
  // row reads ESTABLISHED with its peer, and a row with no device shows nothing after the %.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "tcp 0.0.0.0:8080% 0.0.0.0:0 LISTENING 0  all_interfaces",
                     "udp 0.0.0.0:67%eth0 :0 LISTENING 0  specific_interface",
                     "udp 0.0.0.0:68%lo :0 LISTENING 100 proc100 loopback",
                     "udp fe80::1%2:546%eth0 :0 LISTENING 0  specific_interface",
                     "udp 127.0.0.1:5000% 127.0.0.1:53 ESTABLISHED 100 proc100 loopback",
                 }));
  // The fingerprint carries the device's name, not its index.
  EXPECT_EQ(snap->sockets[1].fingerprint(), "udp|0.0.0.0|67||0|0|eth0");
  EXPECT_EQ(snap->sockets[1].exePath, "");
  EXPECT_EQ(snap->platform, "linux");
  EXPECT_EQ(snap->metrics.collector, "test_collector");
  // Only pid 100's two rows are attributed.
  EXPECT_EQ(snap->metrics.attributedCount, 2);
  EXPECT_TRUE(snap->metrics.stageDurationMs.contains("normalize_stage"));
  // The gauge counts all three rows read, including the one whose owner exited.
  EXPECT_EQ(snap->metrics.gauges.at("udp4_rows"), 3);
}

// A capture through a memory gives exactly what a capture without one gives, whatever
// changed since the capture that filled the memory: nothing, an owner's name, an owner
// that exited, a device's name, a row.
TEST(Collect, AMemoryNeverChangesWhatACaptureGives) {
  RowTables tables;
  // imagePath looks the handle, which equals the pid, up with operator[], so a pid with no path
  // gets an empty string.
  struct RenamingQueries : LiveQueries {
    std::map<int64_t, std::string> paths;
    std::optional<std::string> imagePath(Handle h) override { return paths[h]; }
  } queries;
  queries.alive = {100, 300};
  queries.paths = {{100, "/usr/bin/first"}, {300, "/usr/sbin/other"}};
  // Both caches share one clock that only the steps move.
  auto now = ProcessMetadataCache::Clock::now();
  auto clock = [&] { return now; };
  ProcessMetadataCache withMemoryCache(clock), plainCache(clock);
  // Kept across all steps, and passed only to the captures made with withMemoryCache.
  CaptureMemory memory;

  tables.tables[kUdp4Table] = {
      {boundTo(row4(Protocol::udp, {0, 0, 0, 0}, 68, 100), 1), row4(Protocol::udp, {127, 0, 0, 1}, 5000, 300)},
      {{1, "lo"}}};
  tables.tables[kTcp4Table].rows = {row4(Protocol::tcp, {0, 0, 0, 0}, 8080, 300),
                                    connectedTo(row4(Protocol::tcp, {127, 0, 0, 1}, 8080, 100), {127, 0, 0, 1}, 40000)};

  // The changes build on each other, and each is applied before that round's pair of captures.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"first capture", [] {}},
      {"nothing changed", [] {}},
      {"an owner runs another image",
       [&] {
         queries.paths[100] = "/usr/bin/second";
         // Moves the shared clock three seconds on, so both caches see the same time pass.
         now += std::chrono::seconds(3);
       }},
      {"an owner exited", [&] { queries.alive.erase(300); }},
      {"a device was renamed",
       [&] {
         // The same device index under a new name.
         tables.tables[kUdp4Table].devices = {{1, "eth0"}};
       }},
      {"a row was added",
       [&] {
         tables.tables[kUdp4Table].rows.push_back(row4(Protocol::udp, {0, 0, 0, 0}, 53, 100));
       }},
      {"nothing changed again", [] {}},
  };
  // Each round captures twice from the same state: once through the memory with its own cache, and
  // once with neither the memory nor that cache.
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    change();
    auto capture = [&](ProcessMetadataCache& cache, CaptureMemory* with) {
      Sources sources{tables, queries, cache};
      sources.memory = with;
      auto snap = captureSnapshot(base::Context(), sources);
      EXPECT_TRUE(snap) << snap.error().message();
      // A failed capture gives an empty list, which the check below rejects, so two failures
      // cannot pass as equal.
      return snap ? snap->sockets : std::vector<core::Socket>{};
    };
    // The memory's capture runs first, so it is the one that could carry state over from the
    // previous round.
    const auto remembered = capture(withMemoryCache, &memory);
    const auto plain = capture(plainCache, nullptr);
    EXPECT_EQ(remembered, plain);
    EXPECT_FALSE(plain.empty());
  }
}

TEST(Collect, EmptyTablesAndUnknownHost) {
  Fixture f;
  // With no buffers set, FakeTables answers every key with an empty one.
  f.tables.tables.clear();
  // With no host name, the snapshot says unknown.
  f.tables.host.reset();
  auto snap = captureSnapshot(base::Context(), f.sources());
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->sockets.empty());
  EXPECT_EQ(snap->hostname, "unknown");
  // The gauges are present even when a table had no rows.
  EXPECT_EQ(snap->metrics.gauges.at("windows_udp6_rows"), 0);
  EXPECT_EQ(f.tables.calls, 4) << "no fill call when the size stays 0";
}

// Each case fails one table's size query or fill call. The message names the call, adds IPv6 for
// that family and size for the size query, then gives the code.
TEST(Collect, TableFailuresCarryTheirMessages) {
  struct Case {
    bool tcp;
    uint32_t family;
    bool onFill;
    uint32_t code;
    const char* message;
  } cases[] = {
      {true, kFamilyIPv4, false, 87, "GetExtendedTcpTable size failed: 87"},
      {true, kFamilyIPv4, true, 122, "GetExtendedTcpTable failed: 122"},
      {false, kFamilyIPv4, false, 5, "GetExtendedUdpTable size failed: 5"},
      {false, kFamilyIPv4, true, 1, "GetExtendedUdpTable failed: 1"},
      {true, kFamilyIPv6, false, 50, "GetExtendedTcpTable IPv6 size failed: 50"},
      {true, kFamilyIPv6, true, 122, "GetExtendedTcpTable IPv6 failed: 122"},
      {false, kFamilyIPv6, false, 8, "GetExtendedUdpTable IPv6 size failed: 8"},
      {false, kFamilyIPv6, true, 122, "GetExtendedUdpTable IPv6 failed: 122"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so no earlier code is left in the maps.
    Fixture f;
    auto key = std::make_pair(c.tcp, c.family);
    (c.onFill ? f.tables.fillCode : f.tables.sizeCode)[key] = c.code;
    auto snap = captureSnapshot(base::Context(), f.sources());
    // The first failing table ends the capture with no snapshot.
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), c.message);
  }
}

TEST(Collect, TableThatGrewBetweenTheCallsIsFilledAgain) {
  // Doubles its rows (more than the room a new buffer leaves) before each of its first
  // `growths` fill calls.
  struct Growing : FakeTables {
    int growths = 0;
    // Shares FakeTables' map and goes through its call, so calls still counts each attempt.
    uint32_t extendedTcpTable(void* b, uint32_t* s, bool sorted, uint32_t family, uint32_t cls) override {
      auto& t = tables[{true, family}];
      if (b && growths > 0) {
        --growths;
        uint32_t rows = 0;
        // Reads the row count from the header; the fixture's tcp4 table has 3.
        std::memcpy(&rows, t.data(), 4);
        // Adds rows × 24 bytes, the size of one six-field TCP IPv4 row. The 76 bytes of 3 rows
        // grow to the 148 bytes of 6.
        t.resize(t.size() + rows * 24);
        rows *= 2;
        std::memcpy(t.data(), &rows, 4);
      }
      return FakeTables::extendedTcpTable(b, s, sorted, family, cls);
    }
  };
  struct Case {
    int growths;
    bool ok;
    int tcp4Calls;
  } cases[] = {{1, true, 3}, {3, true, 5}, {4, false, 5}, {100, false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.growths);
    Fixture f;
    Growing growing;
    // The same tables as the fixture, while Growing's own calls counter starts at zero.
    growing.tables = f.tables.tables;
    growing.growths = c.growths;
    auto snap = captureSnapshot(base::Context(), Sources{growing, f.queries, f.cache});
    EXPECT_EQ(static_cast<bool>(snap), c.ok);
    if (!snap) {
      EXPECT_EQ(snap.error().message(), "GetExtendedTcpTable failed: 122");
    }
    // On success, the other three tables add a size query and a fill each, six calls in all. On
    // failure the capture stops at tcp4, which is read first.
    EXPECT_EQ(growing.calls - (c.ok ? 6 : 0), c.tcp4Calls) << "size query, then the fill calls";
  }
}

TEST(Collect, CancelledContextEndsTheCapture) {
  Fixture f;
  base::Context ctx;
  // The context is cancelled before the capture starts.
  ctx.cancel();
  auto snap = captureSnapshot(ctx, f.sources());
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().is(base::errCanceled()));
  EXPECT_EQ(f.tables.calls, 2) << "cancellation is seen right after the first table";
}

}  // namespace
}  // namespace ostrel::collector
