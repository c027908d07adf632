// The endpoint tables on Linux: the kernel's sockets from its socket diagnostics, each
// with the process holding it, made into rows. A capture costs one dump per UDP table
// and one for both TCP tables.

#include "collector/tables_linux.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/system_message.h"
#include "collector/accept_queue_linux.h"
#include "collector/kernel_sockets_linux.h"
#include "collector/reorder.h"
#include "collector/socket_owners_linux.h"

namespace ostrel::collector {

// Linux TCP states (include/net/tcp_states.h) as ours. A request socket (NEW_SYN_RECV) is
// a half-open connection, like SYN_RECV.
TcpState linuxTcpState(uint8_t linuxState) {
  static constexpr std::array<TcpState, 13> kStates = {
      TcpState::unknown,      // 0: unused
      TcpState::established,  // ESTABLISHED
      TcpState::synSent,      // SYN_SENT
      TcpState::synReceived,  // SYN_RECV
      TcpState::finWait1,     // FIN_WAIT1
      TcpState::finWait2,     // FIN_WAIT2
      TcpState::timeWait,     // TIME_WAIT
      TcpState::closed,       // CLOSE
      TcpState::closeWait,    // CLOSE_WAIT
      TcpState::lastAck,      // LAST_ACK
      TcpState::listening,    // LISTEN
      TcpState::closing,      // CLOSING
      TcpState::synReceived,  // NEW_SYN_RECV
  };
  return linuxState < kStates.size() ? kStates[linuxState] : TcpState::unknown;
}

std::string linuxDeviceName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return {};
  return name;
}

namespace {

struct TableShape {
  Transport transport;
  bool ipv6;
  const char* dumpFailure;
};
constexpr TableShape kShapes[kTableKinds] = {
    // The IPv4 TCP table is read with the IPv6 one, so its dump is of both.
    {Transport::tcp, false, "sock_diag dump of the TCP sockets failed: "},
    {Transport::udp, false, "sock_diag dump of the IPv4 UDP sockets failed: "},
    {Transport::tcp, true, "sock_diag dump of the IPv6 TCP sockets failed: "},
    {Transport::udp, true, "sock_diag dump of the IPv6 UDP sockets failed: "},
};

constexpr CaptureNames kLinuxCaptureNames{
    "linux",
    "linux_sock_diag",
    {"linux_tcp4_sockets", "linux_udp4_sockets", "linux_tcp6_sockets", "linux_udp6_sockets"},
    {"linux_tcp4_rows", "linux_udp4_rows", "linux_tcp6_rows", "linux_udp6_rows"},
    "linux_socket_normalization"};

// The kernel's UDP state of a socket after connect() (TCP_ESTABLISHED).
constexpr uint8_t kUdpConnected = 1;

uint16_t portNumber(const std::array<uint8_t, 2>& port) { return static_cast<uint16_t>(port[0] << 8 | port[1]); }

// Replaces table with the kernel's sockets of one kind, in the order they are given.
void fillTable(TableKind kind, const std::vector<KernelSocket>& sockets, SocketTable& table) {
  const bool udp = kShapes[kind].transport == Transport::udp;
  const bool ipv6 = kShapes[kind].ipv6;
  table.rows.resize(sockets.size());
  table.devices.clear();
  for (size_t i = 0; i < sockets.size(); ++i) {
    const KernelSocket& s = sockets[i];
    SocketRow& row = table.rows[i];
    row = SocketRow{};
    row.protocol = udp ? Protocol::udp : Protocol::tcp;
    row.family = ipv6 ? Family::ipv6 : Family::ipv4;
    row.localAddr = s.localAddr;
    row.localPort = portNumber(s.localPort);
    row.inode = s.inode;
    row.pid = s.pid;
    row.device = s.interfaceIndex;
    // A socket bound to a device has its addresses in that device's zone.
    if (ipv6) row.localScope = row.remoteScope = s.interfaceIndex;
    row.connected = udp && s.state == kUdpConnected;
    if (!udp || row.connected) {
      row.remoteAddr = s.remoteAddr;
      row.remotePort = portNumber(s.remotePort);
    }
    if (!udp) row.state = linuxTcpState(s.state);
    if (s.interfaceIndex != 0 && std::none_of(table.devices.begin(), table.devices.end(),
                                              [&](const DeviceName& d) { return d.index == s.interfaceIndex; })) {
      char name[IF_NAMESIZE] = {};
      // A device removed meanwhile keeps its number as its name.
      table.devices.push_back({s.interfaceIndex, ::if_indextoname(s.interfaceIndex, name) != nullptr
                                                     ? std::string(name)
                                                     : std::to_string(s.interfaceIndex)});
    }
  }
}

// The order of the tables: local address and port, then remote, as Windows sorts them.
// Network byte order compares like the numbers themselves, so each row's four fields are
// laid out as one big-endian key of five words, and rows compare by word, not by field.
// The positions of the rows in that order.
std::vector<uint32_t> sortedOrder(const std::vector<KernelSocket>& table) {
  struct Keyed {
    std::array<uint64_t, 5> key;
    uint32_t row;
  };
  std::vector<Keyed> keyed(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const KernelSocket& s = table[i];
    std::array<uint8_t, 40> bytes{};
    std::memcpy(bytes.data(), s.localAddr.data(), 16);
    std::memcpy(bytes.data() + 16, s.localPort.data(), 2);
    std::memcpy(bytes.data() + 18, s.remoteAddr.data(), 16);
    std::memcpy(bytes.data() + 34, s.remotePort.data(), 2);
    for (size_t w = 0; w < 5; ++w) {
      uint64_t word = 0;
      for (size_t b = 0; b < 8; ++b) word = word << 8 | bytes[w * 8 + b];
      keyed[i].key[w] = word;
    }
    keyed[i].row = static_cast<uint32_t>(i);
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<uint32_t> order(table.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].row;
  return order;
}

class LinuxTableSource final : public TableSource {
 public:
  explicit LinuxTableSource(SocketOwners& owners) : owners_(owners) {}

  base::Result<void> readTable(TableKind kind, CaptureReads& capture, SocketTable& out) override {
    if (std::optional<SocketTable>& ahead = capture.readAhead[kind]) {
      out = std::move(*ahead);
      ahead.reset();
      return {};
    }
    Table table;
    if (kind != kTcp4Table) {
      if (int err = dumpKernelSockets(kShapes[kind].transport, kShapes[kind].ipv6, table); err != 0) {
        return failure(kind, err);
      }
      owners_.attribute(table);
      if (kShapes[kind].transport == Transport::tcp) attributeAcceptQueues(table);
      fillSorted(kind, table, out);
      return {};
    }
    // Both TCP tables come from one walk of the kernel's TCP table, which is most of what
    // a capture costs the kernel; the IPv6 rows wait for their own read.
    Table ipv6;
    if (int err = dumpKernelTcpSockets(table, ipv6); err != 0) return failure(kind, err);
    owners_.attribute(table);
    owners_.attribute(ipv6);
    attributeAcceptQueues(table);
    attributeAcceptQueues(ipv6);
    fillSorted(kTcp4Table, table, out);
    fillSorted(kTcp6Table, ipv6, capture.readAhead[kTcp6Table].emplace());
    return {};
  }

  std::optional<std::string> hostName() override {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
  }

  const CaptureNames& names() const override { return kLinuxCaptureNames; }
  bool ownersFoundApart() const override { return true; }

 private:
  using Table = std::vector<KernelSocket>;

  static std::unexpected<base::Error> failure(TableKind kind, int err) {
    return base::fail(kShapes[kind].dumpFailure + base::systemMessage(static_cast<uint32_t>(err)));
  }

  void fillSorted(TableKind kind, Table& table, SocketTable& out) {
    sortLikeLastTime(kind, table);
    fillTable(kind, table, out);
  }

  // Sorted as the same rows were last time, when they came in the same order: on a quiet
  // machine the kernel lists them alike capture after capture.
  void sortLikeLastTime(TableKind kind, Table& table) {
    std::vector<uint32_t> order;
    {
      std::lock_guard lock(mu_);
      LastSort& last = lastSorts_[kind];
      if (table != last.read) {
        last.read = table;
        last.order = sortedOrder(table);
      }
      order = last.order;
    }
    reorder(table, order);
  }

  SocketOwners& owners_;
  std::mutex mu_;
  struct LastSort {
    Table read;
    std::vector<uint32_t> order;
  };
  std::array<LastSort, kTableKinds> lastSorts_;
};

// A table source together with the owner memory it alone uses.
class OwningLinuxTableSource final : public TableSource {
 public:
  OwningLinuxTableSource() : source_(owners_) {}
  base::Result<void> readTable(TableKind kind, CaptureReads& capture, SocketTable& out) override {
    return source_.readTable(kind, capture, out);
  }
  std::optional<std::string> hostName() override { return source_.hostName(); }
  const CaptureNames& names() const override { return source_.names(); }
  bool ownersFoundApart() const override { return source_.ownersFoundApart(); }

 private:
  SocketOwners owners_;
  LinuxTableSource source_;
};

}  // namespace

std::unique_ptr<TableSource> newLinuxTableSource() { return std::make_unique<OwningLinuxTableSource>(); }

TableSource& systemTableSource() {
  static LinuxTableSource source(socketOwners());
  return source;
}

}  // namespace ostrel::collector
