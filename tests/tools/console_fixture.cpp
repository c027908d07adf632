/*
 * Builds a fixed snapshot of sockets and their owners for console tests. It feeds hand-made socket
 * rows and process paths through the real collector capture. fill lays out the TCP and UDP tables
 * for IPv4 and IPv6, and later steps add a listener, remove a connection and change a state.
 * FixtureTables hands out sorted copies of those tables, and FixtureProcesses answers owner
 * queries from a fixed pid-to-path map. fixtureCapture runs the capture over both, then overwrites
 * the time and timing fields so a given step gives the same result on each run.
 */
#include "tools/console_fixture.h"

#include <algorithm>
#include <map>

#include "collector/collect.h"
#include "collector/process.h"
#include "collector/table_source.h"

namespace ostrel::testing {

namespace {

using collector::Family;
using collector::Protocol;
using collector::SocketRow;
using collector::TcpState;

// Device number shared by the UDP rows and by their tables' number-to-name entries.
constexpr uint32_t kEth0 = 2;

// Sets only the local side. The state passed in is kept for TCP, while a UDP row always gets
// unknown.
SocketRow row(Protocol protocol, Family family, std::array<uint8_t, 16> local, uint16_t localPort, uint32_t pid,
              TcpState state = TcpState::listening) {
  SocketRow r;
  r.protocol = protocol;
  r.family = family;
  r.localAddr = local;
  r.localPort = localPort;
  r.pid = pid;
  r.state = protocol == Protocol::tcp ? state : TcpState::unknown;
  return r;
}

// The four IPv4 bytes fill the front of the 16-byte address; the other twelve stay zero.
SocketRow v4(Protocol protocol, std::array<uint8_t, 4> local, uint16_t localPort, uint32_t pid,
             TcpState state = TcpState::listening) {
  std::array<uint8_t, 16> addr{};
  std::copy(local.begin(), local.end(), addr.begin());
  return row(protocol, Family::ipv4, addr, localPort, pid, state);
}

// The connected flag ends up true for UDP rows and false for TCP rows.
SocketRow to(SocketRow r, std::array<uint8_t, 4> remote, uint16_t remotePort) {
  std::copy(remote.begin(), remote.end(), r.remoteAddr.begin());
  r.remotePort = remotePort;
  r.connected = r.protocol == Protocol::udp;
  return r;
}

struct FixtureTables final : collector::TableSource {
  collector::SocketTable tables[collector::kTableKinds];
  const collector::CaptureNames& names() const override { return kNames; }
  base::Result<void> readTable(collector::TableKind kind, collector::CaptureReads&,
                               collector::SocketTable& out) override {
    // Every read returns a copy sorted by local then remote address and port, so the order written
    // in fill does not decide what the collector sees.
    out = tables[kind];
    std::sort(out.rows.begin(), out.rows.end(), [](const SocketRow& a, const SocketRow& b) {
      return std::tie(a.localAddr, a.localPort, a.remoteAddr, a.remotePort) <
             std::tie(b.localAddr, b.localPort, b.remoteAddr, b.remotePort);
    });
    return {};
  }
  std::optional<std::string> hostName() override { return "fixture-host"; }
  static constexpr collector::CaptureNames kNames{
      "linux",
      "linux_sock_diag",
      {"linux_tcp4_sockets", "linux_udp4_sockets", "linux_tcp6_sockets", "linux_udp6_sockets"},
      {"linux_tcp4_rows", "linux_udp4_rows", "linux_tcp6_rows", "linux_udp6_rows"},
      "linux_socket_normalization"};
};

// Owners by process number; a number not here has no owner anyone can name.
struct FixtureProcesses final : collector::ProcessQueries {
  // A pid missing here, including 0, can be neither opened nor probed, so its sockets get no named
  // owner.
  std::map<int64_t, std::string> paths = {
      {433, "/usr/lib/systemd/systemd-resolved"},
      {640, "/usr/sbin/dhclient"},
      {700, "/usr/sbin/avahi-daemon"},
      {812, "/usr/sbin/sshd"},
      {950, "/usr/sbin/nginx"},
      {1203, "/usr/lib/postgresql/15/bin/postgres"},
      {2301, "/usr/lib/firefox-esr/firefox-esr"},
      {4410, "/home/ana/.local/share/tools/dev-server-with-a-long-name"},
  };
  std::optional<Handle> openLimited(int64_t pid) override {
    if (!paths.contains(pid)) return std::nullopt;
    // The pid itself serves as the handle, which imagePath turns back into a key; a handle from
    // openLimited is always in the map.
    return static_cast<Handle>(pid);
  }
  std::optional<std::string> imagePath(Handle handle) override { return paths.at(static_cast<int64_t>(handle)); }
  void close(Handle) override {}
  bool probe(int64_t pid) override { return paths.contains(pid); }
};

void fill(FixtureTables& t, size_t step) {
  using collector::kTcp4Table, collector::kTcp6Table, collector::kUdp4Table, collector::kUdp6Table;
  auto& tcp4 = t.tables[kTcp4Table].rows;
  // Rows with pid 0 are sockets with no owner to name.
  tcp4 = {
      v4(Protocol::tcp, {0, 0, 0, 0}, 22, 812),
      v4(Protocol::tcp, {127, 0, 0, 1}, 5432, 1203),
      v4(Protocol::tcp, {0, 0, 0, 0}, 8080, 0),
      to(v4(Protocol::tcp, {192, 168, 1, 20}, 22, 812, TcpState::established), {192, 168, 1, 7}, 51514),
      to(v4(Protocol::tcp, {192, 168, 1, 20}, 44120, 2301, TcpState::established), {140, 82, 112, 3}, 443),
      to(v4(Protocol::tcp, {127, 0, 0, 1}, 5432, 0, TcpState::timeWait), {127, 0, 0, 1}, 39012),
  };
  std::array<uint8_t, 16> any6{};
  std::array<uint8_t, 16> link6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x16, 0x3e, 0xff, 0xfe, 0x5a, 0x10, 0x01};
  t.tables[kTcp6Table].rows = {row(Protocol::tcp, Family::ipv6, any6, 80, 950)};
  auto dhcp = v4(Protocol::udp, {0, 0, 0, 0}, 68, 640);
  dhcp.device = kEth0;
  // Each UDP table pairs its rows with a list mapping the device number to its name.
  t.tables[kUdp4Table] = {{v4(Protocol::udp, {127, 0, 0, 53}, 53, 433), dhcp}, {{kEth0, "eth0"}}};
  auto dhcp6 = row(Protocol::udp, Family::ipv6, link6, 546, 640);
  // This IPv6 row carries the device in its scope field rather than its device field.
  dhcp6.localScope = kEth0;
  t.tables[kUdp6Table] = {{row(Protocol::udp, Family::ipv6, any6, 5353, 700), dhcp6}, {{kEth0, "eth0"}}};
  // Step 0 ends here. Every higher step applies the same three changes, so steps 1 and 2 differ
  // only in their time.
  if (step == 0) return;
  // A development server opens a listener on every interface, the browser's connection
  // ends, and the ssh session's peer hangs up.
  tcp4.push_back(v4(Protocol::tcp, {0, 0, 0, 0}, 4444, 4410));
  // Port 44120 picks out the one outgoing established connection.
  std::erase_if(tcp4, [](const SocketRow& r) { return r.localPort == 44120; });
  for (auto& r : tcp4) {
    // The state test keeps the port 22 listener untouched and changes only the session.
    if (r.localPort == 22 && r.state == TcpState::established) r.state = TcpState::closeWait;
  }
}

}  // namespace

base::Result<core::Snapshot> fixtureCapture(size_t step) {
  FixtureTables tables;
  fill(tables, step);
  FixtureProcesses processes;
  collector::ProcessMetadataCache cache;
  // A fresh cache per call keeps owner data from carrying over between steps.
  auto snap = collector::captureSnapshot(base::Context(), collector::Sources{tables, processes, cache});
  // A failed capture is returned as is, without the pinned times.
  if (!snap) return snap;
  // The clock's fields pinned: 09:30:00 UTC on the fixture's day, one second a step.
  auto at = base::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17)) + std::chrono::hours(9) +
            std::chrono::minutes(30) + std::chrono::seconds(step);
  snap->capturedAt = at;
  // Starting 4 ms and finishing 1 ms before the capture time matches the 3 ms duration set below.
  snap->metrics.startedAt = at - std::chrono::milliseconds(4);
  snap->metrics.finishedAt = at - std::chrono::milliseconds(1);
  snap->metrics.durationMs = 3;
  // Every stage the collector recorded is set to the same 0.25 ms.
  for (auto& [stage, ms] : snap->metrics.stageDurationMs) ms = 0.25;
  return snap;
}

}  // namespace ostrel::testing
