// The kernel's socket tables through the seam, read the way a capture reads them, with
// sockets this test opens itself.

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
#include <tuple>
#include <vector>

#include "collector/collect.h"
#include "collector/table_source.h"
#include "loopback_sockets_linux.h"

namespace ostrel::collector {
namespace {

using testing::Bound;
using testing::LoopbackSockets;

// IPv4 addresses live in 16-byte arrays whose last twelve bytes are zero, so ipv4(127,0,0,1) is
// {127,0,0,1,0,…,0}.
std::array<uint8_t, 16> ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// ::1 has all bytes zero except the last, which is 1.
std::array<uint8_t, 16> ipv6Loopback() {
  std::array<uint8_t, 16> a{};
  a[15] = 1;
  return a;
}

// Rows are matched only by local and remote port; a remote port of 0 selects listeners and
// unconnected UDP sockets.
std::vector<SocketRow> rowsWithPorts(const std::vector<SocketRow>& rows, uint16_t local, uint16_t remote) {
  std::vector<SocketRow> found;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
               [&](const SocketRow& r) { return r.localPort == local && r.remotePort == remote; });
  return found;
}

// A failed read is recorded as a test failure and yields no rows, so later size checks fail
// instead of crashing.
std::vector<SocketRow> readRows(TableKind kind) {
  auto table = collectTable(systemTableSource(), kind);
  EXPECT_TRUE(table.has_value()) << table.error().message();
  return table ? table->rows : std::vector<SocketRow>{};
}

TEST(LinuxTables, OwnSocketsAppearWithAddressPortStateAndPid) {
  LoopbackSockets s;
  const Bound loopback = s.bind(SOCK_STREAM, "127.0.0.1");
  const Bound wildcard = s.bind(SOCK_STREAM, "0.0.0.0");
  const Bound listener6 = s.bind(SOCK_STREAM, "::1");
  const Bound udp4 = s.bind(SOCK_DGRAM, "127.0.0.1");
  const Bound udp6 = s.bind(SOCK_DGRAM, "::1");
  // peer exists only as the destination of the connected UDP socket.
  const Bound peer = s.bind(SOCK_DGRAM, "127.0.0.1");
  const Bound connected = s.bind(SOCK_DGRAM, "127.0.0.1");
  const auto pair = s.connect("127.0.0.1", loopback);
  const auto pair6 = s.connect("::1", listener6);
  ASSERT_FALSE(HasFailure());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket gives it a remote address and port, which the table must show with
  // connected set.
  ASSERT_EQ(::connect(connected.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  const auto pid = static_cast<uint32_t>(::getpid());
  // any6 is the all-zero address "::".
  const auto any4 = ipv4(0, 0, 0, 0), loop4 = ipv4(127, 0, 0, 1), any6 = std::array<uint8_t, 16>{};

  struct Case {
    const char* what;
    TableKind table;
    uint16_t localPort, remotePort;
    std::array<uint8_t, 16> local, remote;
    TcpState state;
    bool connected;
  };
  // Listeners and unconnected UDP sockets have a remote port of 0; established TCP ends keep
  // connected false, and UDP rows have no TCP state.
  const Case cases[] = {
      {"loopback listener", kTcp4Table, loopback.port, 0, loop4, any4, TcpState::listening, false},
      {"wildcard listener", kTcp4Table, wildcard.port, 0, any4, any4, TcpState::listening, false},
      {"connecting end", kTcp4Table, pair.client.port, loopback.port, loop4, loop4, TcpState::established, false},
      {"accepted end", kTcp4Table, loopback.port, pair.client.port, loop4, loop4, TcpState::established, false},
      {"listener on ::1", kTcp6Table, listener6.port, 0, ipv6Loopback(), any6, TcpState::listening, false},
      {"connecting end, IPv6", kTcp6Table, pair6.client.port, listener6.port, ipv6Loopback(), ipv6Loopback(),
       TcpState::established, false},
      {"accepted end, IPv6", kTcp6Table, listener6.port, pair6.client.port, ipv6Loopback(), ipv6Loopback(),
       TcpState::established, false},
      {"UDP socket", kUdp4Table, udp4.port, 0, loop4, any4, TcpState::unknown, false},
      {"connected UDP socket", kUdp4Table, connected.port, peer.port, loop4, loop4, TcpState::unknown, true},
      {"UDP socket on ::1", kUdp6Table, udp6.port, 0, ipv6Loopback(), any6, TcpState::unknown, false},
  };
  // Every table is read once before any case is checked, so all cases see one moment of the
  // kernel's tables.
  std::vector<SocketRow> tables[kTableKinds];
  for (int k = 0; k < kTableKinds; ++k) tables[k] = readRows(static_cast<TableKind>(k));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = rowsWithPorts(tables[c.table], c.localPort, c.remotePort);
    // Exactly one row per port pair proves that no socket appears twice.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].protocol, c.table == kTcp4Table || c.table == kTcp6Table ? Protocol::tcp : Protocol::udp);
    EXPECT_EQ(rows[0].family, c.table == kTcp6Table || c.table == kUdp6Table ? Family::ipv6 : Family::ipv4);
    EXPECT_EQ(rows[0].localAddr, c.local);
    EXPECT_EQ(rows[0].remoteAddr, c.remote);
    EXPECT_EQ(rows[0].state, c.state);
    EXPECT_EQ(rows[0].connected, c.connected);
    EXPECT_EQ(rows[0].localScope, 0u);
    EXPECT_EQ(rows[0].remoteScope, 0u);
    EXPECT_EQ(rows[0].device, 0u);
    // Sockets held by a descriptor have a non-zero inode and carry this process's pid.
    EXPECT_NE(rows[0].inode, 0u);
    EXPECT_EQ(rows[0].pid, pid);
  }
}

TEST(LinuxTables, TimeWaitHasNoOwner) {
  LoopbackSockets s;
  const Bound listener = s.bind(SOCK_STREAM, "127.0.0.1");
  const auto pair = s.connect("127.0.0.1", listener);
  ASSERT_FALSE(HasFailure());
  // The end that closes first waits out TIME_WAIT with no descriptor behind it.
  s.close(pair.client.fd);
  s.close(pair.server.fd);
  std::vector<SocketRow> rows;
  // The state change is not immediate, so the table is polled every 10 ms for up to 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    rows = rowsWithPorts(readRows(kTcp4Table), pair.client.port, listener.port);
    ASSERT_FALSE(HasFailure());
    if (rows.size() == 1 && rows[0].state == TcpState::timeWait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, TcpState::timeWait);
  // With no descriptor behind it, the row has both pid and inode 0.
  EXPECT_EQ(rows[0].pid, 0u);
  EXPECT_EQ(rows[0].inode, 0u);
}

// A connection to the listener that it does not accept: the client's descriptor and
// port, or -1 after recording a failure. Closed by the caller.
Bound connectWithoutAccepting(const std::string& address, const Bound& listener) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  // The family is chosen by whether the address text contains ':', so "::1" goes to IPv6.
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
  // The descriptor is created with close-on-exec and is owned by the caller on success.
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ADD_FAILURE() << "connect " << address << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return {};
  }
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
  // getsockname gives the ephemeral port that the kernel chose for the client.
  const uint16_t port = own.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port);
  return {fd, port};
}

TEST(LinuxTables, AConnectionNotYetAcceptedIsShownUnderItsListenersProcess) {
  // No descriptor names a connection the listener has not accepted yet; it is the
  // listener's, and when accepted it stays under the same process.
  LoopbackSockets s;
  const Bound v4 = s.bind(SOCK_STREAM, "127.0.0.1");
  // The IPv6 listener is bound to "::" while the client connects to "::1".
  const Bound v6 = s.bind(SOCK_STREAM, "::");
  ASSERT_FALSE(HasFailure());
  const Bound client4 = connectWithoutAccepting("127.0.0.1", v4);
  const Bound client6 = connectWithoutAccepting("::1", v6);
  ASSERT_FALSE(HasFailure());
  const auto pid = static_cast<uint32_t>(::getpid());

  // The listener's side of the queued connection is looked up: the listener's port is local and
  // the client's port is remote.
  const auto queued4 = rowsWithPorts(readRows(kTcp4Table), v4.port, client4.port);
  ASSERT_EQ(queued4.size(), 1u);
  // The handshake is already complete, so the queued row is established.
  EXPECT_EQ(queued4[0].state, TcpState::established);
  EXPECT_EQ(queued4[0].pid, pid);
  const auto queued6 = rowsWithPorts(readRows(kTcp6Table), v6.port, client6.port);
  ASSERT_EQ(queued6.size(), 1u);
  EXPECT_EQ(queued6[0].pid, pid);
  ::close(client4.fd);
  ::close(client6.fd);
}

TEST(LinuxTables, ABoundDeviceIsTheRowsDeviceAndTheZoneOfItsAddresses) {
  // if_nametoindex returns 0 when there is no "lo" device.
  const unsigned loopbackIndex = ::if_nametoindex("lo");
  ASSERT_NE(loopbackIndex, 0u);
  LoopbackSockets s;
  const Bound udp = s.bind(SOCK_DGRAM, "::1");
  const Bound tcp = s.bind(SOCK_STREAM, "::1");
  const Bound tcp4 = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  for (int fd : {udp.fd, tcp.fd, tcp4.fd}) {
    // The length 3 counts the terminating NUL of "lo"; the first refusal skips the whole test.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
      GTEST_SKIP() << "binding to a device needs CAP_NET_RAW: " << std::strerror(errno);
    }
  }
  struct Case {
    TableKind table;
    uint16_t port;
    uint32_t zone;  // IPv4 addresses have none
  } cases[] = {
      {kUdp6Table, udp.port, loopbackIndex}, {kTcp6Table, tcp.port, loopbackIndex}, {kTcp4Table, tcp4.port, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const auto table = collectTable(systemTableSource(), c.table);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    const auto rows = rowsWithPorts(table->rows, c.port, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].device, loopbackIndex);
    EXPECT_EQ(rows[0].localScope, c.zone);
    EXPECT_EQ(rows[0].remoteScope, c.zone);
    // Only the one device used by these rows is listed, paired with its name.
    EXPECT_EQ(table->devices, (std::vector<DeviceName>{{loopbackIndex, "lo"}}))
        << "the one device of this machine's rows";
  }
}

TEST(LinuxTables, RowsAscendByLocalAddressThenPort) {
  // Every table holds a few sockets of ours, so none is trivially in order.
  LoopbackSockets s;
  // Three addresses, each with three stream and three datagram sockets, give every table at least
  // three rows of this test's own.
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"}) {
    for (int i = 0; i < 3; ++i) {
      s.bind(SOCK_STREAM, address);
      s.bind(SOCK_DGRAM, address);
    }
  }
  ASSERT_FALSE(HasFailure());
  for (int k = 0; k < kTableKinds; ++k) {
    SCOPED_TRACE(k);
    const auto rows = readRows(static_cast<TableKind>(k));
    ASSERT_GE(rows.size(), 3u);
    for (size_t i = 1; i < rows.size(); ++i) {
      const SocketRow &a = rows[i - 1], &b = rows[i];
      // std::tie compares lexicographically: the local address bytes first, then the local port,
      // the remote address and the remote port, and rows must never decrease.
      EXPECT_TRUE(std::tie(a.localAddr, a.localPort, a.remoteAddr, a.remotePort) <=
                  std::tie(b.localAddr, b.localPort, b.remoteAddr, b.remotePort))
          << "row " << i;
    }
  }
}

// Both TCP tables come from one walk of the kernel's table: the IPv6 one answers the
// capture that read the IPv4 one, and never another.
TEST(LinuxTables, TheIPv6TcpTableIsReadWithTheIPv4OneOnlyInTheSameCapture) {
  // Reads go through one CaptureReads, which carries what one read leaves for another in the same
  // capture.
  auto read = [](TableKind kind, CaptureReads& capture) {
    SocketTable table;
    auto done = systemTableSource().readTable(kind, capture, table);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return table.rows;
  };
  auto holds = [](const std::vector<SocketRow>& rows, uint16_t port) { return !rowsWithPorts(rows, port, 0).empty(); };
  LoopbackSockets s;

  CaptureReads capture;
  read(kTcp4Table, capture);
  const Bound first = s.bind(SOCK_STREAM, "::1");
  ASSERT_FALSE(HasFailure());
  read(kUdp4Table, capture);
  // The first IPv6 read in this capture answers from the walk made for the IPv4 read, which came
  // before the socket existed.
  EXPECT_FALSE(holds(read(kTcp6Table, capture), first.port)) << "the IPv6 table is of the IPv4 read's moment";
  EXPECT_TRUE(holds(read(kTcp6Table, capture), first.port)) << "a second IPv6 read reads afresh";

  // Two separate captures: the IPv4 read of the first must not feed the IPv6 read of the second.
  CaptureReads earlier, later;
  read(kTcp4Table, earlier);
  const Bound second = s.bind(SOCK_STREAM, "::1");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(holds(read(kTcp6Table, later), second.port)) << "another capture reads its own";
}

TEST(LinuxTables, HostNameIsTheKernelsNodeName) {
  char expected[256] = {};
  // Passing size − 1 into a zero-filled buffer keeps the name NUL-terminated even if it is
  // truncated.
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
  // readlink writes no terminating NUL; the zero-filled buffer and size − 1 provide one.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string exe = self;

  // The whole capture runs here, and the listener is found by protocol, port and the "LISTENING"
  // state text.
  const auto snap = captureSnapshot(base::Context::background());
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  const auto it = std::find_if(snap->sockets.begin(), snap->sockets.end(), [&](const core::Socket& sock) {
    return sock.protocol == "tcp" && sock.localPort == listener.port && sock.state == "LISTENING";
  });
  ASSERT_NE(it, snap->sockets.end());
  EXPECT_EQ(it->localAddr, "127.0.0.1");
  EXPECT_EQ(it->remoteAddr, "0.0.0.0");
  // A loopback address is reported with the scope "loopback".
  EXPECT_EQ(it->scope, "loopback");
  EXPECT_EQ(it->pid, ::getpid());
  EXPECT_EQ(it->exePath, exe);
  EXPECT_EQ(it->processName, processNameFromPath(exe));
  // At least this test's listener is attributed to a process.
  EXPECT_GT(snap->metrics.attributedCount, 0);
}

}  // namespace
}  // namespace ostrel::collector
