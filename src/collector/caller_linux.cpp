// Who is at the other end of a loopback connection, on Linux. The kernel keeps, with
// each socket, the account that opened it and its inode; asking its socket diagnostics
// for the client's socket by the exact 4-tuple gives both without reading the whole
// table. The process comes from the descriptor tables, where the inode leads to it.
//
// The account is the socket's, not the holder process's: the kernel recorded it when
// the socket was made and no process can change it afterwards, while a process's uid
// and the holder we happen to find first are weaker evidence.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/system_message.h"
#include "collector/caller.h"
#include "collector/kernel_sockets_linux.h"
#include "collector/process.h"
#include "collector/process_queries.h"
#include "collector/socket_owners_linux.h"

namespace ostrel::collector {
namespace {

// One end's address as the kernel compares it: sixteen bytes in network order (IPv4 in
// the first four), and the interface of a scoped IPv6 address.
struct ParsedAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};
  uint32_t interfaceIndex = 0;
};

bool isMappedIPv4(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

// "127.0.0.1", "::1", "::ffff:127.0.0.1" or "fe80::1%lo". An IPv4-mapped address is
// taken in its IPv4 form: the connection is an IPv4 one whichever family the sockets at
// its two ends were opened with, and the kernel finds both kinds by the IPv4 form.
base::Result<ParsedAddress> parseAddress(const std::string& text) {
  ParsedAddress a;
  std::string address = text;
  std::string zone;
  if (auto percent = address.find('%'); percent != std::string::npos) {
    zone = address.substr(percent + 1);
    address.erase(percent);
  }
  if (zone.empty() && ::inet_pton(AF_INET, address.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, address.c_str(), a.bytes.data()) != 1) {
    return base::fail("\"" + text + "\" is not an IP address");
  }
  if (isMappedIPv4(a.bytes) && zone.empty()) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.ipv6 = true;
  if (!zone.empty()) {
    a.interfaceIndex = ::if_nametoindex(zone.c_str());
    if (a.interfaceIndex == 0) {
      char* end = nullptr;
      const unsigned long index = std::strtoul(zone.c_str(), &end, 10);
      if (end == zone.c_str() || *end != '\0' || index == 0 || index > UINT32_MAX) {
        return base::fail("\"" + text + "\" names no interface of the machine");
      }
      a.interfaceIndex = static_cast<uint32_t>(index);
    }
  }
  return a;
}

std::array<uint8_t, 2> portBytes(uint16_t port) {
  const uint16_t network = htons(port);
  std::array<uint8_t, 2> bytes;
  std::memcpy(bytes.data(), &network, 2);
  return bytes;
}

// The account's login name, or the uid in decimal when the user database has none.
std::string accountName(uid_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
      return found->pw_name;
    }
    return std::to_string(uid);
  }
}

Caller callerOf(int64_t pid, uid_t uid) {
  Caller c;
  c.pid = pid;
  c.processName = resolveProcessMetadata(pid, systemProcessQueries()).name;
  c.account = accountName(uid);
  c.accountId = std::to_string(uid);
  return c;
}

}  // namespace

base::Result<Caller> identifyCaller(const ConnectionEnds& ends) {
  const std::string client =
      (ends.remoteAddress.find(':') != std::string::npos ? "[" + ends.remoteAddress + "]" : ends.remoteAddress) + ":" +
      std::to_string(ends.remotePort);
  const std::string context = "identify caller " + client;
  auto clientAddress = parseAddress(ends.remoteAddress);
  if (!clientAddress) return base::failWrapped(context, clientAddress.error());
  auto engineAddress = parseAddress(ends.localAddress);
  if (!engineAddress) return base::failWrapped(context, engineAddress.error());
  if (clientAddress->ipv6 != engineAddress->ipv6) {
    return base::fail(context + ": the client's end and the engine's end are of different address families");
  }

  // The client's socket, seen from its own side: its local end is the client's end.
  KernelSocket wanted;
  wanted.localAddr = clientAddress->bytes;
  wanted.localPort = portBytes(ends.remotePort);
  wanted.remoteAddr = engineAddress->bytes;
  wanted.remotePort = portBytes(ends.localPort);
  wanted.interfaceIndex = clientAddress->interfaceIndex;
  KernelSocket socket;
  if (const int rc = lookUpKernelTcpSocket(clientAddress->ipv6, wanted, socket); rc != 0) {
    if (rc == ENOENT) return base::fail(context + ": no socket of the machine matches the client's end");
    return base::fail(context + ": socket diagnostics: " + base::systemMessage(static_cast<uint32_t>(rc)));
  }
  // A socket in time-wait, or one its process has already closed, is held by nobody:
  // whoever opened it is no longer at this end.
  if (socket.inode == 0) {
    constexpr uint8_t kTimeWait = 6;
    return base::fail(context + (socket.state == kTimeWait
                                     ? ": the client's socket is in time-wait, closed by its process"
                                     : ": the client's socket has been closed by its process"));
  }
  const int pid = findSocketHolder(socket.inode, socket.uid);
  if (pid == 0) return base::fail(context + ": no process of the machine holds the client's socket");
  return callerOf(pid, socket.uid);
}

base::Result<Caller> currentCaller() { return callerOf(::getpid(), ::geteuid()); }

}  // namespace ostrel::collector
