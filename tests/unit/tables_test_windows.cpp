// The IP Helper tables of the running system, read through the seam exactly as the
// collector reads them, with sockets this test opens itself.

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "collector/collect.h"
#include "collector/iphelper_tables.h"

namespace ostrel::collector {
namespace {

struct Table {
  const char* name;
  TableKind kind;
  bool tcp;
  uint32_t family;
  uint32_t tableClass;
  size_t rowSize;
  // Wine 8 leaves the owner of IPv6 TCP rows at 0 even for its own processes' sockets.
  bool ownerKnownUnderWine;
};

const Table kTables[] = {
    {"tcp4", kTcp4Table, true, kFamilyIPv4, kTcpTableOwnerPidAll, kTcp4RowSize, true},
    {"udp4", kUdp4Table, false, kFamilyIPv4, kUdpTableOwnerPid, kUdp4RowSize, true},
    {"tcp6", kTcp6Table, true, kFamilyIPv6, kTcpTableOwnerPidAll, kTcp6RowSize, false},
    {"udp6", kUdp6Table, false, kFamilyIPv6, kUdpTableOwnerPid, kUdp6RowSize, true},
};

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

uint32_t call(const Table& kind, void* buffer, uint32_t* size, bool sorted) {
  auto& source = dynamic_cast<IpHelperTableSource&>(systemTableSource());
  return kind.tcp ? source.extendedTcpTable(buffer, size, sorted, kind.family, kind.tableClass)
                  : source.extendedUdpTable(buffer, size, sorted, kind.family, kind.tableClass);
}

uint32_t readU32(const std::vector<unsigned char>& table, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, table.data() + offset, sizeof v);  // little-endian, like the host
  return v;
}

uint16_t portOf(uint32_t field) { return static_cast<uint16_t>(((field & 0xFF) << 8) | ((field >> 8) & 0xFF)); }

// One table through the collector's two calls. The Wine tables include every socket of
// the Linux host, where other programs come and go, so a fill that finds the table
// grown (122) asks again; the collector itself does not, and need not here either
// once the table holds still.
std::vector<unsigned char> readTable(const Table& kind) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint32_t size = 0;
    const uint32_t sizeResult = call(kind, nullptr, &size, false);
    EXPECT_TRUE(sizeResult == kNoError || sizeResult == kErrorInsufficientBuffer) << sizeResult;
    if (size == 0) return {};
    std::vector<unsigned char> table(size);
    const uint32_t fillResult = call(kind, table.data(), &size, true);
    if (fillResult == kErrorInsufficientBuffer) continue;
    EXPECT_EQ(fillResult, kNoError);
    EXPECT_LE(size, table.size());
    return table;
  }
  ADD_FAILURE() << kind.name << " kept growing between size query and fill";
  return {};
}

// Where each table keeps a row's local address, local port, state and owner.
struct RowLayout {
  size_t localAddr;
  size_t addrLength;
  size_t localPort;
  std::optional<size_t> state;
  size_t owningPid;
};

RowLayout layoutOf(const Table& kind) {
  if (kind.family == kFamilyIPv4) {
    return kind.tcp ? RowLayout{4, 4, 8, 0, 20} : RowLayout{0, 4, 4, std::nullopt, 8};
  }
  return kind.tcp ? RowLayout{0, 16, 20, 48, 52} : RowLayout{0, 16, 20, std::nullopt, 24};
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    WSACleanup();
  }

  // A socket of this process bound to the loopback address of the table's family on
  // a free port, listening if it is TCP; returns that port, or 0 after a failure.
  uint16_t openLoopback(const Table& kind) {
    const int family = kind.family == kFamilyIPv4 ? AF_INET : AF_INET6;
    SOCKET s = socket(family, kind.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
      ADD_FAILURE() << "socket: " << WSAGetLastError();
      return 0;
    }
    sockets_.push_back(s);
    sockaddr_storage storage{};
    int length;
    if (family == AF_INET) {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      length = sizeof *addr;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (bind(s, addr, length) != 0 || (kind.tcp && listen(s, 4) != 0) || getsockname(s, addr, &length) != 0) {
      ADD_FAILURE() << "bind/listen: " << WSAGetLastError();
      return 0;
    }
    // Wine keeps a socket's Unix descriptor in its wineserver until the program does
    // I/O-like work on it, and until then its tables name no owner (PID 0). Asking for
    // the pending byte count hands the descriptor to this process, as any real use of
    // the socket would.
    u_long pending = 0;
    if (ioctlsocket(s, FIONREAD, &pending) != 0) {
      ADD_FAILURE() << "ioctlsocket: " << WSAGetLastError();
      return 0;
    }
    return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }

 private:
  std::vector<SOCKET> sockets_;
};

TEST(SystemTables, AnswerTheSizeThenFillContract) {
  for (const auto& kind : kTables) {
    SCOPED_TRACE(kind.name);
    const auto table = readTable(kind);
    if (table.empty()) continue;  // an empty table may report size 0
    ASSERT_GE(table.size(), 4u);
    const uint32_t rows = readU32(table, 0);
    EXPECT_LE(4 + rows * kind.rowSize, table.size()) << rows << " rows";

    // A buffer one byte short is refused with 122 and the needed size. Only a table
    // that shrank in between may answer otherwise, so ask again then.
    bool refused = false;
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
      uint32_t needed = 0;
      call(kind, nullptr, &needed, false);
      if (needed <= 4) break;
      uint32_t size = needed - 1;
      std::vector<unsigned char> small(size);
      const uint32_t result = call(kind, small.data(), &size, true);
      if (result == kNoError) continue;
      EXPECT_EQ(result, kErrorInsufficientBuffer);
      EXPECT_GE(size, needed) << "the needed size is written back";
      refused = true;
    }
    EXPECT_TRUE(refused || rows == 0);
  }
}

TEST_F(WinsockTest, OwnSocketsAppearWithOwnPid) {
  for (const auto& kind : kTables) {
    SCOPED_TRACE(kind.name);
    const uint16_t port = openLoopback(kind);
    ASSERT_NE(port, 0);
    const auto table = readTable(kind);
    ASSERT_GE(table.size(), 4u);
    const RowLayout layout = layoutOf(kind);
    std::vector<unsigned char> loopback(layout.addrLength, 0);
    if (kind.family == kFamilyIPv4) {
      loopback = {127, 0, 0, 1};
    } else {
      loopback.back() = 1;  // ::1
    }
    const uint32_t rows = readU32(table, 0);
    int found = 0;
    for (uint32_t i = 0; i < rows && 4 + (i + 1) * kind.rowSize <= table.size(); ++i) {
      const size_t row = 4 + i * kind.rowSize;
      if (portOf(readU32(table, row + layout.localPort)) != port) continue;
      ++found;
      if (layout.state) {
        EXPECT_EQ(readU32(table, row + *layout.state), 2u) << "listening";
      }
      if (kind.ownerKnownUnderWine || !runningUnderWine()) {
        EXPECT_EQ(readU32(table, row + layout.owningPid), GetCurrentProcessId());
      }
      EXPECT_EQ(std::memcmp(table.data() + row + layout.localAddr, loopback.data(), loopback.size()), 0)
          << "local address";
    }
    EXPECT_EQ(found, 1) << "rows for port " << port;

    // The same socket as the collector decodes it.
    const auto decoded = collectTable(systemTableSource(), kind.kind);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const auto row = std::find_if(decoded->rows.begin(), decoded->rows.end(),
                                  [&](const SocketRow& r) { return r.localPort == port; });
    ASSERT_NE(row, decoded->rows.end());
    EXPECT_EQ(row->protocol, kind.tcp ? Protocol::tcp : Protocol::udp);
    EXPECT_EQ(row->family, kind.family == kFamilyIPv4 ? Family::ipv4 : Family::ipv6);
    if (kind.tcp) {
      EXPECT_EQ(row->state, TcpState::listening);
    }
    EXPECT_EQ(std::memcmp(row->localAddr.data(), loopback.data(), loopback.size()), 0);
    if (kind.ownerKnownUnderWine || !runningUnderWine()) {
      EXPECT_EQ(row->pid, GetCurrentProcessId());
    }
    EXPECT_TRUE(decoded->devices.empty());
  }
}

TEST(SystemTables, HostNameIsTheMachinesName) {
  const auto name = systemTableSource().hostName();
  ASSERT_TRUE(name.has_value());
  ASSERT_FALSE(name->empty());
  // Winsock's host name is the same physical name, read another way.
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  char winsockName[256] = {};
  ASSERT_EQ(gethostname(winsockName, sizeof winsockName), 0);
  WSACleanup();
  EXPECT_EQ(*name, winsockName);
}

}  // namespace
}  // namespace ostrel::collector
