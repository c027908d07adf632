// Who is at the other end of a loopback connection, with real connections: from this
// process, from a child running as another account, and from clients that have gone.
// The engine's end is always the accepted socket, as the engine would see it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "collector/caller.h"
#include "collector/kernel_sockets_linux.h"
#include "loopback_sockets_linux.h"
#include "support/child_posix.h"
#include "support/sockets_posix.h"

namespace ostrel::collector {
namespace {

using testing::Bound;
using testing::LoopbackSockets;

bool ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string addressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  }
  return text;
}

uint16_t portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// The ends of an accepted connection in the engine's terms: its own end is local.
ConnectionEnds endsOf(int acceptedFd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  EXPECT_EQ(::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  EXPECT_EQ(::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&remote), &remoteLength), 0);
  return {addressText(local), portOf(local), addressText(remote), portOf(remote)};
}

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

std::string nameOf(uid_t uid) {
  const passwd* p = ::getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string clientText(const ConnectionEnds& ends) {
  const bool ipv6 = ends.remoteAddress.find(':') != std::string::npos;
  return (ipv6 ? "[" + ends.remoteAddress + "]" : ends.remoteAddress) + ":" + std::to_string(ends.remotePort);
}

// Where the engine listens, where the client connects, and how the engine then sees
// its own end. An IPv6 socket bound to a mapped address listens on IPv4 loopback.
struct Route {
  const char* name;
  const char* listen;
  const char* connect;
  const char* engineEnd;
  bool needsIPv6;
};

const Route kRoutes[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
    {"IPv6", "::1", "::1", "::1", true},
    {"DualStackEngine", "::ffff:127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1", false},
    {"DualStackClient", "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", false},
    {"DualStackBoth", "::ffff:127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
};

std::string routeName(const ::testing::TestParamInfo<Route>& info) { return info.param.name; }
void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class CallerOfOwnConnection : public ::testing::TestWithParam<Route> {};

TEST_P(CallerOfOwnConnection, IsThisProcessAndItsAccount) {
  const Route& route = GetParam();
  if (route.needsIPv6 && !ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  LoopbackSockets sockets;
  const Bound listener = sockets.bind(SOCK_STREAM, route.listen);
  ASSERT_GE(listener.fd, 0);
  const auto pair = sockets.connect(route.connect, listener);
  ASSERT_GE(pair.server.fd, 0);
  const ConnectionEnds ends = endsOf(pair.server.fd);
  ASSERT_EQ(ends.localAddress, route.engineEnd);
  ASSERT_EQ(ends.remotePort, pair.client.port);

  const auto caller = identifyCaller(ends);
  ASSERT_TRUE(caller) << caller.error().message();
  EXPECT_EQ(caller->pid, ::getpid());
  EXPECT_EQ(caller->accountId, std::to_string(::geteuid()));
  EXPECT_EQ(caller->account, nameOf(::geteuid()));
  EXPECT_EQ(caller->processName, "ostrel-unit-tests");
  EXPECT_TRUE(caller->groups.empty());

  const auto self = currentCaller();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->pid, caller->pid);
  EXPECT_EQ(self->accountId, caller->accountId);
  EXPECT_EQ(self->account, caller->account);
  EXPECT_EQ(self->processName, caller->processName);
}

INSTANTIATE_TEST_SUITE_P(, CallerOfOwnConnection, ::testing::ValuesIn(kRoutes), routeName);

// A client of another account: a program started as nobody that connects and waits.
// Only this tells the client's socket from the engine's, which here belong to
// different processes of different accounts.
class CallerOfOtherAccount : public ::testing::TestWithParam<Route> {};

TEST_P(CallerOfOtherAccount, IsTheChildAndItsAccount) {
  const Route& route = GetParam();
  if (route.needsIPv6 && !ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  LoopbackSockets sockets;
  const Bound listener = sockets.bind(SOCK_STREAM, route.listen);
  ASSERT_GE(listener.fd, 0);

  const char* script =
      "import socket, sys, time\n"
      "s = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(120)\n";
  testing::RunningProgram child({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/python3", "-I", "-c", script, route.connect, std::to_string(listener.port)});
  const auto line = child.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(line) << child.stderrText();
  const OwnedFd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  const ConnectionEnds ends = endsOf(accepted.fd);
  ASSERT_EQ(std::to_string(ends.remotePort), *line);
  ASSERT_EQ(ends.localAddress, route.engineEnd);

  const auto caller = identifyCaller(ends);
  ASSERT_TRUE(caller) << caller.error().message();
  EXPECT_EQ(caller->pid, child.pid());
  EXPECT_EQ(caller->accountId, std::to_string(nobody->pw_uid));
  EXPECT_EQ(caller->account, "nobody");
  // /usr/bin/python3 leads to python3.<minor>, which a capture names "python3".
  EXPECT_EQ(caller->processName, "python3");
}

INSTANTIATE_TEST_SUITE_P(, CallerOfOtherAccount, ::testing::Values(kRoutes[0], kRoutes[1], kRoutes[2]), routeName);

// A client socket that the account nobody opened and handed to this process, which runs as root
// and comes first in the process list: while the child holds it too, the caller is the
// child, the holder of the socket's own account. Once only this process holds it, the
// caller is this process, and the account is still the one that opened the socket.
TEST(CallerOfSharedSocket, IsTheHolderOfTheSocketsAccount) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  LoopbackSockets sockets;
  const Bound listener = sockets.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  // An abstract Unix socket: no file that the child's account would need rights to.
  const std::string unixName = "ostrel-caller-test-" + std::to_string(::getpid());
  const OwnedFd unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(unixListener.fd, 0);
  sockaddr_un unixAddr{};
  unixAddr.sun_family = AF_UNIX;
  std::memcpy(unixAddr.sun_path + 1, unixName.data(), unixName.size());
  const auto unixLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + unixName.size());
  ASSERT_EQ(::bind(unixListener.fd, reinterpret_cast<sockaddr*>(&unixAddr), unixLength), 0);
  ASSERT_EQ(::listen(unixListener.fd, 1), 0);

  const char* script =
      "import socket, sys, time\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "u = socket.socket(socket.AF_UNIX)\n"
      "u.connect('\\0' + sys.argv[2])\n"
      "socket.send_fds(u, [b'x'], [s.fileno()])\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(120)\n";
  testing::RunningProgram child({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "/usr/bin/python3", "-I", "-c", script, std::to_string(listener.port), unixName});
  const auto line = child.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(line) << child.stderrText();
  if (child.pid() < ::getpid()) GTEST_SKIP() << "process ids wrapped around; the child would come first";
  const OwnedFd unixConnection(::accept4(unixListener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(unixConnection.fd, 0);
  const OwnedFd handedOver(testing::receiveDescriptor(unixConnection.fd));
  ASSERT_GE(handedOver.fd, 0);
  const OwnedFd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  const ConnectionEnds ends = endsOf(accepted.fd);
  ASSERT_EQ(std::to_string(ends.remotePort), *line);

  const auto whileShared = identifyCaller(ends);
  ASSERT_TRUE(whileShared) << whileShared.error().message();
  EXPECT_EQ(whileShared->pid, child.pid());
  EXPECT_EQ(whileShared->account, "nobody");

  ASSERT_NE(child.signalAndWait(SIGKILL, std::chrono::seconds(10)), -1);
  const auto handedOn = identifyCaller(ends);
  ASSERT_TRUE(handedOn) << handedOn.error().message();
  EXPECT_EQ(handedOn->pid, ::getpid());
  EXPECT_EQ(handedOn->accountId, "65534");
  EXPECT_EQ(handedOn->account, "nobody");
}

// How the client leaves before the engine asks who it is. The engine's end stays
// open (it has seen end of stream or a reset) unless the step closes it too.
enum class Departure { closedAfterEndOfStream, timeWait, reset };

struct GoneCase {
  const char* name;
  Departure departure;
  const char* reason;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class CallerOfGoneClient : public ::testing::TestWithParam<GoneCase> {};

// The client socket's state as the kernel now reports it, or -1 when it has none.
int clientState(const ConnectionEnds& ends) {
  KernelSocket wanted, found;
  in_addr loopback{};
  ::inet_pton(AF_INET, "127.0.0.1", &loopback);
  std::memcpy(wanted.localAddr.data(), &loopback, 4);
  std::memcpy(wanted.remoteAddr.data(), &loopback, 4);
  const uint16_t clientPort = htons(ends.remotePort), enginePort = htons(ends.localPort);
  std::memcpy(wanted.localPort.data(), &clientPort, 2);
  std::memcpy(wanted.remotePort.data(), &enginePort, 2);
  return lookUpKernelTcpSocket(false, wanted, found) == 0 ? found.state : -1;
}

TEST_P(CallerOfGoneClient, IsAnErrorNotSomeoneElse) {
  const GoneCase& c = GetParam();
  LoopbackSockets sockets;
  const Bound listener = sockets.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  const auto pair = sockets.connect("127.0.0.1", listener);
  ASSERT_GE(pair.server.fd, 0);
  const ConnectionEnds ends = endsOf(pair.server.fd);
  ASSERT_TRUE(identifyCaller(ends)) << "the client is found while it is there";

  if (c.departure == Departure::reset) {
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(pair.client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  }
  sockets.close(pair.client.fd);
  char byte;
  const ssize_t n = ::recv(pair.server.fd, &byte, 1, 0);
  if (c.departure == Departure::reset) {
    ASSERT_EQ(n, -1);
    ASSERT_EQ(errno, ECONNRESET);
  } else {
    ASSERT_EQ(n, 0) << "the engine's end sees the end of the stream";
  }
  if (c.departure == Departure::timeWait) {
    sockets.close(pair.server.fd);
    constexpr int kTimeWait = 6;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clientState(ends) != kTimeWait && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(clientState(ends), kTimeWait);
  }

  const auto caller = identifyCaller(ends);
  ASSERT_FALSE(caller) << "found pid " << caller->pid;
  EXPECT_EQ(caller.error().message(), "identify caller " + clientText(ends) + ": " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(, CallerOfGoneClient,
                         ::testing::Values(GoneCase{"Closed", Departure::closedAfterEndOfStream,
                                                    "the client's socket has been closed by its process"},
                                           GoneCase{"TimeWait", Departure::timeWait,
                                                    "the client's socket is in time-wait, closed by its process"},
                                           GoneCase{"Reset", Departure::reset,
                                                    "no socket of the machine matches the client's end"}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// The kernel's lookup by 4-tuple, finding no connection, goes on to a listener on the
// local end it was given, as it would for a segment opening a connection. A program
// listening on the port a gone client had used is no caller.
TEST(CallerOfListenerOnClientPort, IsNoCaller) {
  LoopbackSockets sockets;
  const Bound listener = sockets.bind(SOCK_STREAM, "127.0.0.1");
  const Bound engine = sockets.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  ASSERT_GE(engine.fd, 0);
  const ConnectionEnds ends{"127.0.0.1", engine.port, "127.0.0.1", listener.port};
  const auto caller = identifyCaller(ends);
  ASSERT_FALSE(caller) << "found pid " << caller->pid;
  EXPECT_EQ(caller.error().message(),
            "identify caller " + clientText(ends) + ": no socket of the machine matches the client's end");
}

TEST(CallerOfBadEnds, IsAClearError) {
  struct Case {
    ConnectionEnds ends;
    std::string message;
  };
  const Case cases[] = {
      {{"127.0.0.1", 8080, "localhost", 5000}, "identify caller localhost:5000: \"localhost\" is not an IP address"},
      {{"", 8080, "127.0.0.1", 5000}, "identify caller 127.0.0.1:5000: \"\" is not an IP address"},
      {{"::1", 8080, "127.0.0.1", 5000},
       "identify caller 127.0.0.1:5000: the client's end and the engine's end are of different address families"},
      {{"::1", 8080, "fe80::1%no-such-interface", 5000},
       "identify caller [fe80::1%no-such-interface]:5000: \"fe80::1%no-such-interface\" names no interface of the "
       "machine"},
  };
  for (const Case& c : cases) {
    const auto caller = identifyCaller(c.ends);
    ASSERT_FALSE(caller) << c.message;
    EXPECT_EQ(caller.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ostrel::collector
