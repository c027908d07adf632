// Who is at the other end of a loopback connection, on Windows: connections this test
// process opens to its own listener, looked up through the TCP tables and the token.

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "collector/caller.h"

namespace ostrel::collector {
namespace {

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string addressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  }
  return text;
}

uint16_t portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

class CallerConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    WSACleanup();
  }

  // A connection from this process to a listener of its own on the loopback address
  // of the family; ends as the accepting side sees them. False after a failure, or
  // when the family has no loopback here.
  bool connectToSelf(int family, SOCKET& client, ConnectionEnds& ends) {
    sockaddr_storage addr{};
    int length = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    const SOCKET listener = open(family);
    if (listener == INVALID_SOCKET) return false;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return false;
    }
    client = open(family);
    if (client == INVALID_SOCKET || connect(client, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      ADD_FAILURE() << "connect: " << WSAGetLastError();
      return false;
    }
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
      ADD_FAILURE() << "accept: " << WSAGetLastError();
      return false;
    }
    sockets_.push_back(accepted);
    // The client speaks first, as an HTTP client does before the engine asks who it is.
    // Wine needs this too: it names a socket's owner only once the program has used
    // the socket, and until then keeps its descriptor in the wineserver.
    char byte = 0;
    if (send(client, "x", 1, 0) != 1 || recv(accepted, &byte, 1, 0) != 1) {
      ADD_FAILURE() << "send/recv: " << WSAGetLastError();
      return false;
    }
    sockaddr_storage local{}, remote{};
    int localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
      ADD_FAILURE() << "getsockname/getpeername: " << WSAGetLastError();
      return false;
    }
    ends = {addressText(local), portOf(local), addressText(remote), portOf(remote)};
    return true;
  }

  // Closes one of the sockets before the end of the test.
  int closeNow(SOCKET s) {
    std::erase(sockets_, s);
    return closesocket(s);
  }

  SOCKET open(int family) {
    const SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) sockets_.push_back(s);
    return s;
  }

 private:
  std::vector<SOCKET> sockets_;
};

TEST_F(CallerConnections, OwnIPv4ConnectionIsThisProcessAndItsToken) {
  SOCKET client = INVALID_SOCKET;
  ConnectionEnds ends;
  ASSERT_TRUE(connectToSelf(AF_INET, client, ends));
  ASSERT_EQ(ends.remoteAddress, "127.0.0.1");

  const auto self = currentCaller();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->pid, static_cast<int64_t>(GetCurrentProcessId()));
  EXPECT_TRUE(self->accountId.starts_with("S-1-")) << self->accountId;
  EXPECT_FALSE(self->account.empty());
  EXPECT_FALSE(self->groups.empty());
  EXPECT_EQ(self->processName, "ostrel-unit-tests");

  const auto caller = identifyCaller(ends);
  ASSERT_TRUE(caller) << caller.error().message();
  EXPECT_EQ(caller->pid, self->pid);
  EXPECT_EQ(caller->accountId, self->accountId);
  EXPECT_EQ(caller->account, self->account);
  EXPECT_EQ(caller->processName, "ostrel-unit-tests");
  ASSERT_EQ(caller->groups.size(), self->groups.size());
  for (size_t i = 0; i < self->groups.size(); ++i) {
    EXPECT_EQ(caller->groups[i].sid, self->groups[i].sid);
    EXPECT_EQ(caller->groups[i].denyOnly, self->groups[i].denyOnly);
  }
}

TEST_F(CallerConnections, OwnIPv6ConnectionIsThisProcess) {
  SOCKET client = INVALID_SOCKET;
  ConnectionEnds ends;
  if (!connectToSelf(AF_INET6, client, ends)) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(ends.remoteAddress, "::1");
  const auto caller = identifyCaller(ends);
  if (!caller && runningUnderWine()) {
    // Wine 8 names no owner (PID 0) in its IPv6 TCP rows, even for its own programs'
    // sockets: the client's row is there but names no process, which must not pass
    // for anyone.
    EXPECT_EQ(caller.error().message(), "identify caller [::1]:" + std::to_string(ends.remotePort) +
                                            ": no process of the machine holds the client's socket");
    return;
  }
  ASSERT_TRUE(caller) << caller.error().message();
  EXPECT_EQ(caller->pid, static_cast<int64_t>(GetCurrentProcessId()));
}

TEST_F(CallerConnections, ClosedClientIsAnError) {
  SOCKET client = INVALID_SOCKET;
  ConnectionEnds ends;
  ASSERT_TRUE(connectToSelf(AF_INET, client, ends));
  ASSERT_TRUE(identifyCaller(ends));
  // An abortive close: the client's socket leaves the tables at once.
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort), 0);
  ASSERT_EQ(closeNow(client), 0);
  const auto caller = identifyCaller(ends);
  ASSERT_FALSE(caller) << "found pid " << caller->pid;
  EXPECT_EQ(caller.error().message(), "identify caller 127.0.0.1:" + std::to_string(ends.remotePort) +
                                          ": no socket of the machine matches the client's end");
}

}  // namespace
}  // namespace ostrel::collector
