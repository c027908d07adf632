// The kernel's socket tables through the seam, read the way a capture reads them and
// decoded by the collector's own decoder, with sockets this test opens itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collector/collect.h"
#include "collector/table_source.h"
#include "loopback_sockets_linux.h"

namespace ostrel::collector {
namespace {

using testing::Bound;
using testing::LoopbackSockets;

constexpr uint32_t kListen = 2, kEstablished = 5, kTimeWait = 11;

// The port field as the Windows tables hold it: network order in the low 16 bits, so
// port 80 reads back as 0x5000.
uint32_t portField(uint16_t port) { return static_cast<uint32_t>(((port & 0xFF) << 8) | (port >> 8)); }

std::array<uint8_t, 4> bytesOf(uint32_t field) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &field, 4);  // memory order is address order
  return b;
}

std::array<uint8_t, 16> ipv6Loopback() {
  std::array<uint8_t, 16> a{};
  a[15] = 1;
  return a;
}

template <class Row>
std::vector<Row> rowsWithPorts(const std::vector<Row>& rows, uint16_t local, uint16_t remote) {
  std::vector<Row> found;
  for (const Row& r : rows) {
    if (portFromField(r.localPort) != local) continue;
    if constexpr (requires { r.remotePort; }) {
      if (portFromField(r.remotePort) != remote) continue;
    }
    found.push_back(r);
  }
  return found;
}

TEST(LinuxTables, OwnSocketsAppearWithAddressPortStateAndPid) {
  LoopbackSockets s;
  const Bound loopback = s.bind(SOCK_STREAM, "127.0.0.1");
  const Bound wildcard = s.bind(SOCK_STREAM, "0.0.0.0");
  const Bound listener6 = s.bind(SOCK_STREAM, "::1");
  const Bound udp4 = s.bind(SOCK_DGRAM, "127.0.0.1");
  const Bound udp6 = s.bind(SOCK_DGRAM, "::1");
  const auto pair = s.connect("127.0.0.1", loopback);
  const auto pair6 = s.connect("::1", listener6);
  ASSERT_FALSE(HasFailure());
  const auto pid = static_cast<uint32_t>(::getpid());

  const auto tcp4 = collectWindowsTCP(systemTableSource());
  ASSERT_TRUE(tcp4.has_value()) << tcp4.error().message();
  struct Tcp4Case {
    const char* what;
    uint16_t localPort, remotePort;
    std::array<uint8_t, 4> local, remote;
    uint32_t state;
  };
  const Tcp4Case tcp4Cases[] = {
      {"loopback listener", loopback.port, 0, {127, 0, 0, 1}, {0, 0, 0, 0}, kListen},
      {"wildcard listener", wildcard.port, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, kListen},
      {"connecting end", pair.client.port, loopback.port, {127, 0, 0, 1}, {127, 0, 0, 1}, kEstablished},
      {"accepted end", loopback.port, pair.client.port, {127, 0, 0, 1}, {127, 0, 0, 1}, kEstablished},
  };
  for (const auto& c : tcp4Cases) {
    SCOPED_TRACE(c.what);
    const auto rows = rowsWithPorts(*tcp4, c.localPort, c.remotePort);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localPort, portField(c.localPort));
    EXPECT_EQ(rows[0].remotePort, portField(c.remotePort));
    EXPECT_EQ(bytesOf(rows[0].localAddr), c.local);
    EXPECT_EQ(bytesOf(rows[0].remoteAddr), c.remote);
    EXPECT_EQ(rows[0].state, c.state);
    EXPECT_EQ(rows[0].owningPID, pid);
  }

  const auto tcp6 = collectWindowsTCP6(systemTableSource());
  ASSERT_TRUE(tcp6.has_value()) << tcp6.error().message();
  struct Tcp6Case {
    const char* what;
    uint16_t localPort, remotePort;
    bool remoteIsLoopback;
    uint32_t state;
  };
  const Tcp6Case tcp6Cases[] = {
      {"listener on ::1", listener6.port, 0, false, kListen},
      {"connecting end", pair6.client.port, listener6.port, true, kEstablished},
      {"accepted end", listener6.port, pair6.client.port, true, kEstablished},
  };
  for (const auto& c : tcp6Cases) {
    SCOPED_TRACE(c.what);
    const auto rows = rowsWithPorts(*tcp6, c.localPort, c.remotePort);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].localPort, portField(c.localPort));
    EXPECT_EQ(rows[0].localAddr, ipv6Loopback());
    const std::array<uint8_t, 16> remote = c.remoteIsLoopback ? ipv6Loopback() : std::array<uint8_t, 16>{};
    EXPECT_EQ(rows[0].remoteAddr, remote);
    EXPECT_EQ(rows[0].localScopeID, 0u);
    EXPECT_EQ(rows[0].remoteScopeID, 0u);
    EXPECT_EQ(rows[0].state, c.state);
    EXPECT_EQ(rows[0].owningPID, pid);
  }

  const auto udp4Rows = collectWindowsUDP(systemTableSource());
  ASSERT_TRUE(udp4Rows.has_value()) << udp4Rows.error().message();
  const auto u4 = rowsWithPorts(*udp4Rows, udp4.port, 0);
  ASSERT_EQ(u4.size(), 1u);
  EXPECT_EQ(u4[0].localPort, portField(udp4.port));
  EXPECT_EQ(bytesOf(u4[0].localAddr), (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(u4[0].owningPID, pid);

  const auto udp6Rows = collectWindowsUDP6(systemTableSource());
  ASSERT_TRUE(udp6Rows.has_value()) << udp6Rows.error().message();
  const auto u6 = rowsWithPorts(*udp6Rows, udp6.port, 0);
  ASSERT_EQ(u6.size(), 1u);
  EXPECT_EQ(u6[0].localPort, portField(udp6.port));
  EXPECT_EQ(u6[0].localAddr, ipv6Loopback());
  EXPECT_EQ(u6[0].localScopeID, 0u);
  EXPECT_EQ(u6[0].owningPID, pid);
}

TEST(LinuxTables, TimeWaitHasNoOwner) {
  LoopbackSockets s;
  const Bound listener = s.bind(SOCK_STREAM, "127.0.0.1");
  const auto pair = s.connect("127.0.0.1", listener);
  ASSERT_FALSE(HasFailure());
  // The end that closes first waits out TIME_WAIT with no descriptor behind it.
  s.close(pair.client.fd);
  s.close(pair.server.fd);
  std::vector<tcpRowOwnerPID> rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    const auto table = collectWindowsTCP(systemTableSource());
    ASSERT_TRUE(table.has_value()) << table.error().message();
    rows = rowsWithPorts(*table, pair.client.port, listener.port);
    if (rows.size() == 1 && rows[0].state == kTimeWait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, kTimeWait);
  EXPECT_EQ(rows[0].owningPID, 0u);
}

// A connection to the listener that it does not accept: the client's descriptor and
// port, or -1 after recording a failure. Closed by the caller.
Bound connectWithoutAccepting(const std::string& address, const Bound& listener) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (address.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(listener.port);
    ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(listener.port);
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ADD_FAILURE() << "connect " << address << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return {};
  }
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
  const uint16_t port = own.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port);
  return {fd, port};
}

TEST(LinuxTables, AConnectionNotYetAcceptedIsShownUnderItsListenersProcess) {
  // No descriptor names a connection the listener has not accepted yet; it is the
  // listener's, and when accepted it stays under the same process.
  LoopbackSockets s;
  const Bound v4 = s.bind(SOCK_STREAM, "127.0.0.1");
  const Bound v6 = s.bind(SOCK_STREAM, "::");
  ASSERT_FALSE(HasFailure());
  const Bound client4 = connectWithoutAccepting("127.0.0.1", v4);
  const Bound client6 = connectWithoutAccepting("::1", v6);
  ASSERT_FALSE(HasFailure());
  const auto pid = static_cast<uint32_t>(::getpid());

  const auto tcp4 = collectWindowsTCP(systemTableSource());
  ASSERT_TRUE(tcp4.has_value()) << tcp4.error().message();
  const auto queued4 = rowsWithPorts(*tcp4, v4.port, client4.port);
  ASSERT_EQ(queued4.size(), 1u);
  EXPECT_EQ(queued4[0].state, kEstablished);
  EXPECT_EQ(queued4[0].owningPID, pid);
  const auto tcp6 = collectWindowsTCP6(systemTableSource());
  ASSERT_TRUE(tcp6.has_value()) << tcp6.error().message();
  const auto queued6 = rowsWithPorts(*tcp6, v6.port, client6.port);
  ASSERT_EQ(queued6.size(), 1u);
  EXPECT_EQ(queued6[0].owningPID, pid);
  ::close(client4.fd);
  ::close(client6.fd);
}

TEST(LinuxTables, ScopeIdsComeFromTheBoundInterface) {
  const unsigned loopbackIndex = ::if_nametoindex("lo");
  ASSERT_NE(loopbackIndex, 0u);
  LoopbackSockets s;
  const Bound udp = s.bind(SOCK_DGRAM, "::1");
  const Bound tcp = s.bind(SOCK_STREAM, "::1");
  ASSERT_FALSE(HasFailure());
  for (int fd : {udp.fd, tcp.fd}) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
      GTEST_SKIP() << "binding to a device needs CAP_NET_RAW: " << std::strerror(errno);
    }
  }
  const auto udpRows = collectWindowsUDP6(systemTableSource());
  ASSERT_TRUE(udpRows.has_value()) << udpRows.error().message();
  const auto u = rowsWithPorts(*udpRows, udp.port, 0);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].localScopeID, loopbackIndex);

  const auto tcpRows = collectWindowsTCP6(systemTableSource());
  ASSERT_TRUE(tcpRows.has_value()) << tcpRows.error().message();
  const auto t = rowsWithPorts(*tcpRows, tcp.port, 0);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].localScopeID, loopbackIndex);
  EXPECT_EQ(t[0].remoteScopeID, loopbackIndex);
}

struct TableKind {
  const char* name;
  bool tcp;
  uint32_t family;
  uint32_t tableClass;
  size_t rowSize;
};
const TableKind kTables[] = {
    {"tcp4", true, kFamilyIPv4, kTcpTableOwnerPidAll, kTcp4RowSize},
    {"udp4", false, kFamilyIPv4, kUdpTableOwnerPid, kUdp4RowSize},
    {"tcp6", true, kFamilyIPv6, kTcpTableOwnerPidAll, kTcp6RowSize},
    {"udp6", false, kFamilyIPv6, kUdpTableOwnerPid, kUdp6RowSize},
};

uint32_t call(const TableKind& kind, void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) {
  auto& source = systemTableSource();
  return kind.tcp ? source.extendedTcpTable(buffer, size, sorted, family, tableClass)
                  : source.extendedUdpTable(buffer, size, sorted, family, tableClass);
}
uint32_t call(const TableKind& kind, void* buffer, uint32_t* size, bool sorted) {
  return call(kind, buffer, size, sorted, kind.family, kind.tableClass);
}

uint32_t countOf(const std::vector<uint8_t>& table) {
  uint32_t n = 0;
  std::memcpy(&n, table.data(), 4);
  return n;
}

TEST(LinuxTables, SizeQueryThenFillContract) {
  // Every table holds at least one socket of ours, so none is trivially empty.
  LoopbackSockets s;
  s.bind(SOCK_STREAM, "127.0.0.1");
  s.bind(SOCK_DGRAM, "127.0.0.1");
  s.bind(SOCK_STREAM, "::1");
  s.bind(SOCK_DGRAM, "::1");
  ASSERT_FALSE(HasFailure());

  for (const auto& kind : kTables) {
    SCOPED_TRACE(kind.name);
    uint32_t needed = 0;
    ASSERT_EQ(call(kind, nullptr, &needed, false), kErrorInsufficientBuffer);
    ASSERT_GE(needed, 4 + kind.rowSize);
    EXPECT_EQ((needed - 4) % kind.rowSize, 0u);

    // Too small by one byte: refused with the needed size, nothing cut off.
    uint32_t size = needed - 1;
    std::vector<uint8_t> small(size);
    EXPECT_EQ(call(kind, small.data(), &size, true), kErrorInsufficientBuffer);
    EXPECT_EQ(size, needed);

    // The retry with the size just reported gets exactly the table that was measured.
    std::vector<uint8_t> table(needed);
    size = needed;
    ASSERT_EQ(call(kind, table.data(), &size, true), kNoError);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(countOf(table), (needed - 4) / kind.rowSize);

    // Asked for a sorted table, the rows ascend by local address, then local port.
    const size_t addrSize = kind.family == kFamilyIPv6 ? 16 : 4;
    const size_t addrOffset = kind.tcp && kind.family == kFamilyIPv4 ? 4 : 0;
    const size_t portOffset = kind.family == kFamilyIPv6 ? 20 : addrOffset + 4;
    for (size_t i = 1; i < countOf(table); ++i) {
      const uint8_t* a = table.data() + 4 + (i - 1) * kind.rowSize;
      const uint8_t* b = table.data() + 4 + i * kind.rowSize;
      const int byAddr = std::memcmp(a + addrOffset, b + addrOffset, addrSize);
      EXPECT_TRUE(byAddr < 0 || (byAddr == 0 && std::memcmp(a + portOffset, b + portOffset, 2) <= 0)) << "row " << i;
    }

    // A size query with room to spare answers success and the same kind of size.
    size = 1 << 30;
    EXPECT_EQ(call(kind, nullptr, &size, false), kNoError);
    EXPECT_EQ((size - 4) % kind.rowSize, 0u);
    std::vector<uint8_t> drained(size);
    EXPECT_EQ(call(kind, drained.data(), &size, false), kNoError);
  }
}

TEST(LinuxTables, ArgumentsOutsideTheContractAreRefused) {
  constexpr uint32_t kInvalidParameter = 87;
  std::vector<uint8_t> buffer(64);
  for (const auto& kind : kTables) {
    SCOPED_TRACE(kind.name);
    uint32_t size = 0;
    EXPECT_EQ(call(kind, nullptr, &size, false, 99, kind.tableClass), kInvalidParameter) << "family";
    const uint32_t otherClass = kind.tcp ? kUdpTableOwnerPid : kTcpTableOwnerPidAll;
    EXPECT_EQ(call(kind, nullptr, &size, false, kind.family, otherClass), kInvalidParameter) << "class";
    EXPECT_EQ(call(kind, buffer.data(), nullptr, false), kInvalidParameter) << "no size";
    EXPECT_EQ(size, 0u);
  }
}

TEST(LinuxTables, SizeQueryKeepsItsTableForItsOwnThread) {
  const TableKind& tcp4 = kTables[0];
  LoopbackSockets s;
  s.bind(SOCK_STREAM, "127.0.0.1");
  uint32_t needed = 0;
  ASSERT_EQ(call(tcp4, nullptr, &needed, false), kErrorInsufficientBuffer);

  // Meanwhile the table grows and another thread reads it in full.
  for (int i = 0; i < 3; ++i) s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  uint32_t otherNeeded = 0;
  uint32_t otherFill = 0;
  std::thread other([&] {
    call(tcp4, nullptr, &otherNeeded, false);
    std::vector<uint8_t> table(otherNeeded);
    otherFill = call(tcp4, table.data(), &otherNeeded, true);
  });
  other.join();
  EXPECT_EQ(otherFill, kNoError);
  EXPECT_GT(otherNeeded, needed);

  // This thread's fill still answers the table its own size query measured.
  std::vector<uint8_t> table(needed);
  uint32_t size = needed;
  ASSERT_EQ(call(tcp4, table.data(), &size, true), kNoError);
  EXPECT_EQ(countOf(table), (needed - 4) / tcp4.rowSize);
}

// Both TCP tables come from one walk of the kernel's table: the IPv6 one answers the
// capture that read the IPv4 one, and never a later call.
TEST(LinuxTables, TheIPv6TcpTableIsReadWithTheIPv4OneOnlyInTheSameCapture) {
  const TableKind &tcp4 = kTables[0], &udp4 = kTables[1], &tcp6 = kTables[2], &udp6 = kTables[3];
  auto read = [](const TableKind& kind) {
    uint32_t size = 0;
    call(kind, nullptr, &size, false);
    std::vector<uint8_t> table(size);
    EXPECT_EQ(call(kind, table.data(), &size, true), kNoError);
    return table;
  };
  auto holds = [](const std::vector<uint8_t>& table, uint16_t port) {
    return !rowsWithPorts(decodeTcp6Table(table), port, 0).empty();
  };
  LoopbackSockets s;

  // As a capture reads: IPv4 TCP, IPv4 UDP, IPv6 TCP.
  read(tcp4);
  const Bound first = s.bind(SOCK_STREAM, "::1");
  ASSERT_FALSE(HasFailure());
  read(udp4);
  EXPECT_FALSE(holds(read(tcp6), first.port)) << "the IPv6 table is of the IPv4 read's moment";
  EXPECT_TRUE(holds(read(tcp6), first.port)) << "a second IPv6 read reads afresh";

  read(tcp4);
  const Bound second = s.bind(SOCK_STREAM, "::1");
  ASSERT_FALSE(HasFailure());
  read(udp6);
  EXPECT_TRUE(holds(read(tcp6), second.port)) << "a call outside the capture's order dropped the IPv6 half";
}

TEST(LinuxTables, HostNameIsTheKernelsNodeName) {
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  const auto name = systemTableSource().hostName();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, expected);
}

TEST(LinuxTables, CaptureNamesTheProcessBehindOwnListener) {
  LoopbackSockets s;
  const Bound listener = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string exe = self;

  const auto snap = Snapshot(base::Context::background());
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  const auto it = std::find_if(snap->Sockets.begin(), snap->Sockets.end(), [&](const core::Socket& sock) {
    return sock.Protocol == "tcp" && sock.LocalPort == listener.port && sock.State == "LISTENING";
  });
  ASSERT_NE(it, snap->Sockets.end());
  EXPECT_EQ(it->LocalAddr, "127.0.0.1");
  EXPECT_EQ(it->RemoteAddr, "0.0.0.0");
  EXPECT_EQ(it->Scope, "loopback");
  EXPECT_EQ(it->PID, ::getpid());
  EXPECT_EQ(it->ExePath, exe);
  EXPECT_EQ(it->ProcessName, processNameFromPath(exe));
  EXPECT_GT(snap->Metrics.AttributedCount, 0);
}

}  // namespace
}  // namespace ostrel::collector
