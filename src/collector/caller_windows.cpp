// Who is at the other end of a loopback connection, on Windows. The TCP tables with
// owner PIDs hold both ends of a loopback connection as two rows; the client's row is
// the one whose local end is the client's end. Its owner's access token names the
// account and its groups, which is what the engine's decision needs: an administrator
// whose token was filtered still carries the Administrators group, marked deny-only.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// sddl.h needs the declarations of windows.h before it.
#include <sddl.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "collector/caller.h"
#include "collector/collect.h"
#include "collector/process.h"
#include "collector/process_queries.h"
#include "collector/table_source.h"

namespace ostrel::collector {
namespace {

// Addresses compare in the sixteen-byte IPv6 form with IPv4 mapped into ::ffff:0:0/96,
// because a dual-stack socket lists an IPv4 connection in the IPv6 table.
using Address = std::array<uint8_t, 16>;

Address mappedIPv4(const uint8_t* octets) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, octets, 4);
  return a;
}

std::optional<Address> parseAddress(const std::string& text) {
  // A zone ("fe80::1%3") does not take part: the tables hold it apart from the address.
  const std::string address = text.substr(0, text.find('%'));
  uint8_t v4[4];
  if (::inet_pton(AF_INET, address.c_str(), v4) == 1) return mappedIPv4(v4);
  Address v6{};
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

Address rowAddress(const SocketRow& row, const std::array<uint8_t, 16>& addr) {
  return row.family == Family::ipv4 ? mappedIPv4(addr.data()) : addr;
}

struct WantedRow {
  Address localAddr;
  uint16_t localPort;
  Address remoteAddr;
  uint16_t remotePort;
};

bool matches(const WantedRow& w, const SocketRow& row) {
  return rowAddress(row, row.localAddr) == w.localAddr && row.localPort == w.localPort &&
         rowAddress(row, row.remoteAddr) == w.remoteAddr && row.remotePort == w.remotePort;
}

// The owner PID of the row with exactly these ends, from both tables.
base::Result<std::optional<uint32_t>> rowOwner(const WantedRow& wanted) {
  for (TableKind kind : {kTcp4Table, kTcp6Table}) {
    auto table = collectTable(systemTableSource(), kind);
    if (!table) return base::fail(table.error());
    for (const SocketRow& row : table->rows) {
      if (matches(wanted, row)) return row.pid;
    }
  }
  return std::optional<uint32_t>();
}

std::string lastError(const char* call) { return std::string(call) + ": " + base::systemMessage(GetLastError()); }

using base::UniqueHandle;

// One class of the token's information, in a buffer as large as it needs.
base::Result<std::vector<uint8_t>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, const char* call) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (size == 0) break;
    std::vector<uint8_t> buffer(size);
    DWORD written = 0;
    if (GetTokenInformation(token, kind, buffer.data(), static_cast<DWORD>(buffer.size()), &written)) {
      return buffer;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    size = written;
  }
  return base::fail(lastError(call));
}

base::Result<std::string> sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return base::fail(lastError("ConvertSidToStringSidW"));
  std::string result = base::utf8FromWide(text);
  LocalFree(text);
  return result;
}

// "DOMAIN\\user", "user" for an account without a domain, or empty when the SID names
// no account the machine knows.
std::string accountName(PSID sid) {
  DWORD nameLength = 0;
  DWORD domainLength = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || nameLength == 0) return "";
  std::wstring name(nameLength, L'\0');
  std::wstring domain(domainLength + 1, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use)) return "";
  name.resize(nameLength);
  domain.resize(domainLength);
  if (domain.empty()) return base::utf8FromWide(name);
  return base::utf8FromWide(domain) + "\\" + base::utf8FromWide(name);
}

base::Result<Caller> callerOf(int64_t pid) {
  ProcessQueries& queries = systemProcessQueries();
  auto process = queries.openLimited(pid);
  if (!process) return base::fail(lastError("OpenProcess"));
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(reinterpret_cast<HANDLE>(*process), TOKEN_QUERY, &token);
  const DWORD openError = GetLastError();
  queries.close(*process);
  if (!opened) return base::fail("OpenProcessToken: " + base::systemMessage(openError));
  UniqueHandle tokenHandle(token);

  auto user = tokenInformation(token, TokenUser, "GetTokenInformation(TokenUser)");
  if (!user) return base::fail(user.error());
  PSID userSid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
  Caller c;
  c.pid = pid;
  auto id = sidText(userSid);
  if (!id) return base::fail(id.error());
  c.accountId = std::move(*id);
  c.account = accountName(userSid);
  if (c.account.empty()) c.account = c.accountId;

  auto groups = tokenInformation(token, TokenGroups, "GetTokenInformation(TokenGroups)");
  if (!groups) return base::fail(groups.error());
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    auto group = sidText(list->Groups[i].Sid);
    if (!group) return base::fail(group.error());
    c.groups.push_back({std::move(*group), (list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0});
  }
  c.processName = resolveProcessMetadata(pid, queries).name;
  return c;
}

std::string endText(const std::string& address, uint16_t port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

base::Result<Caller> identifyCaller(const ConnectionEnds& ends) {
  const std::string context = "identify caller " + endText(ends.remoteAddress, ends.remotePort);
  auto client = parseAddress(ends.remoteAddress);
  if (!client) return base::fail(context + ": \"" + ends.remoteAddress + "\" is not an IP address");
  auto engine = parseAddress(ends.localAddress);
  if (!engine) return base::fail(context + ": \"" + ends.localAddress + "\" is not an IP address");

  // The client's row, seen from its own side: its local end is the client's end.
  auto owner = rowOwner({*client, ends.remotePort, *engine, ends.localPort});
  if (!owner) return base::failWrapped(context, owner.error());
  if (!owner->has_value()) return base::fail(context + ": no socket of the machine matches the client's end");
  // PID 0 is the idle process: a row of a connection in time-wait, or one whose holder
  // the tables cannot name (under Wine, every socket of a program that is not a
  // Windows program).
  if (**owner == 0) return base::fail(context + ": no process of the machine holds the client's socket");
  auto caller = callerOf(**owner);
  if (!caller) return base::failWrapped(context + ": pid " + std::to_string(**owner), caller.error());
  return caller;
}

base::Result<Caller> currentCaller() {
  auto caller = callerOf(GetCurrentProcessId());
  if (!caller) return base::failWrapped("identify this process", caller.error());
  return caller;
}

}  // namespace ostrel::collector
