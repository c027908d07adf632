// The endpoint tables on Linux: the kernel's sockets, each with the process holding it,
// written into the row layouts of the Windows tables so the one decoder serves both.
//
// The IP Helper contract takes two calls per table, a size query and a fill. The kernel
// is read once, by the size query; the encoded table waits for the fill call that
// follows on the same thread, so both calls see the same sockets. A capture costs one
// dump per UDP table and one for both TCP tables. An empty table still has its 4-byte
// row count, as on Windows.

#include "collector/tables_linux.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/accept_queue_linux.h"
#include "collector/kernel_sockets_linux.h"
#include "collector/reorder.h"
#include "collector/rows.h"
#include "collector/socket_owners_linux.h"

namespace ostrel::collector {
namespace {

// Windows error codes for the failures a Linux reader can meet.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;

uint32_t windowsErrorFor(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

// Linux TCP states (include/net/tcp_states.h) to MIB_TCP_STATE numbers. A request
// socket (NEW_SYN_RECV) is a half-open connection, what Windows calls SYN_RCVD.
uint32_t windowsTcpState(uint8_t linuxState) {
  static constexpr std::array<uint8_t, 13> kStates = {
      0,   // 0: unused
      5,   // ESTABLISHED
      3,   // SYN_SENT
      4,   // SYN_RECV
      6,   // FIN_WAIT1
      7,   // FIN_WAIT2
      11,  // TIME_WAIT
      1,   // CLOSE
      8,   // CLOSE_WAIT
      10,  // LAST_ACK
      2,   // LISTEN
      9,   // CLOSING
      4,   // NEW_SYN_RECV
  };
  return linuxState < kStates.size() ? kStates[linuxState] : 0;
}

struct TableShape {
  Transport transport;
  bool ipv6;
  size_t rowSize;
};
constexpr TableShape kShapes[kTableKinds] = {
    {Transport::tcp, false, kTcp4RowSize},
    {Transport::udp, false, kUdp4RowSize},
    {Transport::tcp, true, kTcp6RowSize},
    {Transport::udp, true, kUdp6RowSize},
};

void putU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

// The port's two network-order bytes first, as the Windows field holds them.
void putPort(uint8_t* at, const std::array<uint8_t, 2>& port) {
  at[0] = port[0];
  at[1] = port[1];
  at[2] = 0;
  at[3] = 0;
}

void encodeRow(TableKind kind, const KernelSocket& s, uint8_t* row) {
  switch (kind) {
    case kTcp4Table:
      putU32(row + 0, windowsTcpState(s.state));
      std::memcpy(row + 4, s.localAddr.data(), 4);
      putPort(row + 8, s.localPort);
      std::memcpy(row + 12, s.remoteAddr.data(), 4);
      putPort(row + 16, s.remotePort);
      putU32(row + 20, s.pid);
      break;
    case kUdp4Table:
      std::memcpy(row + 0, s.localAddr.data(), 4);
      putPort(row + 4, s.localPort);
      putU32(row + 8, s.pid);
      break;
    case kTcp6Table:
      std::memcpy(row + 0, s.localAddr.data(), 16);
      putU32(row + 16, s.interfaceIndex);
      putPort(row + 20, s.localPort);
      std::memcpy(row + 24, s.remoteAddr.data(), 16);
      putU32(row + 40, s.interfaceIndex);
      putPort(row + 44, s.remotePort);
      putU32(row + 48, windowsTcpState(s.state));
      putU32(row + 52, s.pid);
      break;
    case kUdp6Table:
      std::memcpy(row + 0, s.localAddr.data(), 16);
      putU32(row + 16, s.interfaceIndex);
      putPort(row + 20, s.localPort);
      putU32(row + 24, s.pid);
      break;
    case kTableKinds:
      break;
  }
}

constexpr CaptureNames kLinuxCaptureNames{
    "linux",
    "linux_sock_diag",
    {"linux_tcp4_sockets", "linux_udp4_sockets", "linux_tcp6_sockets", "linux_udp6_sockets"},
    {"linux_tcp4_rows", "linux_udp4_rows", "linux_tcp6_rows", "linux_udp6_rows"},
    "linux_socket_normalization"};

// The kernel's UDP state of a socket after connect() (TCP_ESTABLISHED).
constexpr uint8_t kUdpConnected = 1;

uint16_t portNumber(const std::array<uint8_t, 2>& port) { return static_cast<uint16_t>(port[0] << 8 | port[1]); }

std::string addressText(const KernelSocket& s, bool ipv6, const std::array<uint8_t, 16>& addr) {
  if (ipv6) return ipv6FromBytes(addr, s.interfaceIndex);
  return ipv4FromDWORD(static_cast<uint32_t>(addr[0]) | static_cast<uint32_t>(addr[1]) << 8 |
                       static_cast<uint32_t>(addr[2]) << 16 | static_cast<uint32_t>(addr[3]) << 24);
}

// What each row of the table holds beyond its Windows layout, or nothing when no row
// holds more: most sockets are bound to no device and most UDP sockets are unconnected.
std::vector<RowDetail> rowDetails(TableKind kind, const std::vector<KernelSocket>& table) {
  const bool udp = kShapes[kind].transport == Transport::udp;
  auto special = [&](const KernelSocket& s) { return s.interfaceIndex != 0 || (udp && s.state == kUdpConnected); };
  if (std::none_of(table.begin(), table.end(), special)) return {};
  std::unordered_map<uint32_t, std::string> devices;  // a capture sees few devices
  auto deviceName = [&](uint32_t index) -> const std::string& {
    auto [it, added] = devices.try_emplace(index);
    if (added) {
      char name[IF_NAMESIZE] = {};
      // A device removed meanwhile keeps its number as its name.
      it->second = ::if_indextoname(index, name) != nullptr ? name : std::to_string(index);
    }
    return it->second;
  };
  std::vector<RowDetail> details(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const KernelSocket& s = table[i];
    if (s.interfaceIndex != 0) details[i].device = deviceName(s.interfaceIndex);
    if (udp && s.state == kUdpConnected) {
      details[i].connected = true;
      details[i].remoteAddr = addressText(s, kShapes[kind].ipv6, s.remoteAddr);
      details[i].remotePort = portNumber(s.remotePort);
    }
  }
  return details;
}

// The order Windows gives when asked to sort: local address and port, then remote.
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

  uint32_t extendedTcpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) override {
    if (tableClass != kTcpTableOwnerPidAll) return kErrorInvalidParameter;
    if (family == kFamilyIPv4) return answer(kTcp4Table, buffer, size, sorted);
    if (family == kFamilyIPv6) return answer(kTcp6Table, buffer, size, sorted);
    return kErrorInvalidParameter;
  }

  uint32_t extendedUdpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) override {
    if (tableClass != kUdpTableOwnerPid) return kErrorInvalidParameter;
    if (family == kFamilyIPv4) return answer(kUdp4Table, buffer, size, sorted);
    if (family == kFamilyIPv6) return answer(kUdp6Table, buffer, size, sorted);
    return kErrorInvalidParameter;
  }

  std::optional<std::string> hostName() override {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
  }

  const CaptureNames& names() const override { return kLinuxCaptureNames; }
  bool ownersFoundApart() const override { return true; }

  std::vector<RowDetail> takeRowDetails(TableKind kind) override {
    std::lock_guard lock(mu_);
    auto it = details_.find(std::this_thread::get_id());
    if (it == details_.end()) return {};
    std::vector<RowDetail> details = std::move(it->second[kind]);
    it->second[kind].clear();
    if (std::all_of(it->second.begin(), it->second.end(), [](const auto& d) { return d.empty(); })) {
      details_.erase(it);
    }
    return details;
  }

 private:
  using Table = std::vector<KernelSocket>;
  using PendingTables = std::array<std::optional<Table>, kTableKinds>;

  uint32_t answer(TableKind kind, void* buffer, uint32_t* size, bool sorted) {
    if (size == nullptr) return kErrorInvalidParameter;
    // The IPv6 half of a read of both TCP tables answers the IPv6 TCP size query of the
    // same capture on this thread. The calls a capture makes in between, the IPv4 TCP
    // table's fill and the IPv4 UDP table's calls, leave it waiting; any other call
    // drops it, so that it never answers a later capture.
    const bool inBetween = (kind == kTcp4Table && buffer != nullptr) || kind == kUdp4Table;
    std::optional<Table> tcp6Half = inBetween ? std::nullopt : takeTcp6Half();
    std::optional<Table> table;
    if (buffer != nullptr) {
      table = takePending(kind);
    } else if (kind == kTcp6Table) {
      table = std::move(tcp6Half);
    }
    // Otherwise a size query reads afresh; so does a fill call that no size query on
    // this thread prepared.
    if (!table) {
      table.emplace();
      if (int err = readKernel(kind, *table); err != 0) return windowsErrorFor(err);
    }
    const size_t rowSize = kShapes[kind].rowSize;
    if (table->size() > (std::numeric_limits<uint32_t>::max() - 4) / rowSize) return kErrorNotEnoughMemory;
    const auto needed = static_cast<uint32_t>(4 + table->size() * rowSize);

    const bool fits = *size >= needed;
    *size = needed;
    if (buffer == nullptr || !fits) {
      // Kept for the fill call, or for a retry with a buffer of the size just reported.
      putPending(kind, std::move(*table));
      return fits ? kNoError : kErrorInsufficientBuffer;
    }
    if (sorted) sortLikeLastTime(kind, *table);
    auto* out = static_cast<uint8_t*>(buffer);
    putU32(out, static_cast<uint32_t>(table->size()));
    for (size_t i = 0; i < table->size(); ++i) encodeRow(kind, (*table)[i], out + 4 + i * rowSize);
    putDetails(kind, rowDetails(kind, *table));
    return kNoError;
  }

  // The kernel's sockets of one table, with their holders. The IPv4 TCP table is read
  // together with the IPv6 one, in one walk of the kernel's TCP table, which is most of
  // what a capture costs the kernel; the IPv6 half waits for its own call.
  int readKernel(TableKind kind, Table& table) {
    if (kind != kTcp4Table) {
      if (int err = dumpKernelSockets(kShapes[kind].transport, kShapes[kind].ipv6, table); err != 0) return err;
      owners_.attribute(table);
      if (kShapes[kind].transport == Transport::tcp) attributeAcceptQueues(table);
      return 0;
    }
    Table ipv6;
    if (int err = dumpKernelTcpSockets(table, ipv6); err != 0) return err;
    owners_.attribute(table);
    owners_.attribute(ipv6);
    attributeAcceptQueues(table);
    attributeAcceptQueues(ipv6);
    putTcp6Half(std::move(ipv6));
    return 0;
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

  std::optional<Table> takeTcp6Half() {
    std::lock_guard lock(mu_);
    auto it = tcp6Halves_.find(std::this_thread::get_id());
    if (it == tcp6Halves_.end()) return std::nullopt;
    std::optional<Table> half = std::move(it->second);
    tcp6Halves_.erase(it);
    return half;
  }

  void putTcp6Half(Table half) {
    std::lock_guard lock(mu_);
    tcp6Halves_[std::this_thread::get_id()] = std::move(half);
  }

  std::optional<Table> takePending(TableKind kind) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::this_thread::get_id());
    if (it == pending_.end() || !it->second[kind]) return std::nullopt;
    std::optional<Table> table = std::move(it->second[kind]);
    it->second[kind].reset();
    if (std::none_of(it->second.begin(), it->second.end(), [](const auto& t) { return t.has_value(); })) {
      pending_.erase(it);
    }
    return table;
  }

  void putPending(TableKind kind, Table table) {
    std::lock_guard lock(mu_);
    pending_[std::this_thread::get_id()][kind] = std::move(table);
  }

  void putDetails(TableKind kind, std::vector<RowDetail> details) {
    std::lock_guard lock(mu_);
    auto it = details_.find(std::this_thread::get_id());
    if (details.empty() && it == details_.end()) return;
    details_[std::this_thread::get_id()][kind] = std::move(details);
  }

  SocketOwners& owners_;
  std::mutex mu_;
  // Tables read by a size query, per thread, waiting for their fill call.
  std::unordered_map<std::thread::id, PendingTables> pending_;
  struct LastSort {
    Table read;
    std::vector<uint32_t> order;
  };
  std::array<LastSort, kTableKinds> lastSorts_;
  // The IPv6 TCP table read with each thread's last IPv4 one, waiting for its size query.
  std::unordered_map<std::thread::id, Table> tcp6Halves_;
  // The row details of each thread's last filled tables, waiting to be taken.
  std::unordered_map<std::thread::id, std::array<std::vector<RowDetail>, kTableKinds>> details_;
};

// A table source together with the owner memory it alone uses.
class OwningLinuxTableSource final : public TableSource {
 public:
  OwningLinuxTableSource() : source_(owners_) {}
  uint32_t extendedTcpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) override {
    return source_.extendedTcpTable(buffer, size, sorted, family, tableClass);
  }
  uint32_t extendedUdpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) override {
    return source_.extendedUdpTable(buffer, size, sorted, family, tableClass);
  }
  std::optional<std::string> hostName() override { return source_.hostName(); }
  const CaptureNames& names() const override { return source_.names(); }
  bool ownersFoundApart() const override { return source_.ownersFoundApart(); }
  std::vector<RowDetail> takeRowDetails(TableKind kind) override { return source_.takeRowDetails(kind); }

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
