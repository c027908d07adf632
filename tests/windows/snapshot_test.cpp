// The cross-built ostrel-service.exe under Wine, against sockets of this Linux process.
// Wine's IP Helper lists the Linux host's sockets, so what this test opens here must
// come out of the Windows program's snapshot decoded and classified, with PID 0
// because no Windows process owns them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_command.h"

namespace ostrel::testing {
namespace {

namespace json = boost::json;

// Sockets of this process, closed at the end of the test.
class LinuxSockets {
 public:
  ~LinuxSockets() {
    for (int fd : fds_) close(fd);
  }

  // Binds (and for TCP listens) on the address; returns the fd, or -1 after a failure.
  int open(int family, int type, const char* address, uint16_t port = 0) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ADD_FAILURE() << "socket: " << errno;
      return -1;
    }
    fds_.push_back(fd);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    } else {
      const int on = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, address, &a->sin6_addr);
      length = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
      ADD_FAILURE() << "bind/listen " << address << ": " << errno;
      return -1;
    }
    return fd;
  }

  // A TCP connection from a new socket to the IPv4 loopback port; returns its fd.
  int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << errno;
    }
    return fd;
  }

 private:
  std::vector<int> fds_;
};

uint16_t localPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

std::string text(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<int64_t> number(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

struct Expected {
  const char* what;
  std::string protocol;
  std::string localAddr;
  uint16_t localPort;
  std::string remoteAddr;  // empty: no remote address in the record (UDP)
  uint16_t remotePort;
  std::string state;
  std::string scope;
};

TEST(SnapshotUnderWine, ListsThisHostsSocketsDecodedAndClassified) {
  ASSERT_TRUE(std::filesystem::exists(OSTREL_SERVICE_EXE))
      << OSTREL_SERVICE_EXE << " is missing; build it with scripts/windows-tests.sh";

  LinuxSockets sockets;
  const int anyTcp = sockets.open(AF_INET, SOCK_STREAM, "0.0.0.0");
  const int loopbackTcp = sockets.open(AF_INET, SOCK_STREAM, "127.0.0.1");
  const int anyUdp = sockets.open(AF_INET, SOCK_DGRAM, "0.0.0.0");
  const int loopbackTcp6 = sockets.open(AF_INET6, SOCK_STREAM, "::1");
  const int anyTcp6 = sockets.open(AF_INET6, SOCK_STREAM, "::");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const uint16_t loopbackPort = localPort(loopbackTcp);
  const int client = sockets.connectLoopback(loopbackPort);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const uint16_t clientPort = localPort(client);

  const std::vector<Expected> expected = {
      {"listener on all interfaces", "tcp", "0.0.0.0", localPort(anyTcp), "0.0.0.0", 0, "LISTENING", "all_interfaces"},
      {"loopback listener", "tcp", "127.0.0.1", loopbackPort, "0.0.0.0", 0, "LISTENING", "loopback"},
      {"client end of a connection", "tcp", "127.0.0.1", clientPort, "127.0.0.1", loopbackPort, "ESTABLISHED",
       "loopback"},
      {"accepted end of a connection", "tcp", "127.0.0.1", loopbackPort, "127.0.0.1", clientPort, "ESTABLISHED",
       "loopback"},
      {"udp on all interfaces", "udp", "0.0.0.0", localPort(anyUdp), "", 0, "LISTENING", "all_interfaces"},
      {"ipv6 loopback listener", "tcp", "::1", localPort(loopbackTcp6), "::", 0, "LISTENING", "loopback"},
      {"ipv6 listener on all interfaces", "tcp", "::", localPort(anyTcp6), "::", 0, "LISTENING", "all_interfaces"},
  };

  // Wine's tables hold every socket of this shared host, and a capture fails by design
  // when a table grows between its size query and its fill (122). Only that failure
  // earns another attempt.
  CommandResult run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = runCommand({OSTREL_WINE_RUN, OSTREL_SERVICE_EXE, "snapshot"}, std::chrono::seconds(150));
    if (!(run.exitCode == 1 && run.err.find("failed: 122") != std::string::npos)) break;
  }
  ASSERT_TRUE(run.started) << "could not start " << OSTREL_WINE_RUN;
  ASSERT_FALSE(run.timedOut) << run.err;
  ASSERT_EQ(run.exitCode, 0) << run.err;

  // The whole of standard output is one JSON document.
  boost::system::error_code parseError;
  const json::value document = json::parse(run.out, parseError);
  ASSERT_FALSE(parseError) << parseError.message() << "\n" << run.out;
  ASSERT_TRUE(document.is_object()) << run.out;
  const auto& snapshot = document.get_object();
  EXPECT_EQ(text(snapshot, "platform"), "windows");
  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  EXPECT_EQ(text(snapshot, "hostname"), hostname);

  const auto* metrics = snapshot.if_contains("metrics");
  ASSERT_TRUE(metrics != nullptr && metrics->is_object()) << run.out;
  EXPECT_EQ(text(metrics->get_object(), "collector"), "windows_iphelper");
  const auto* list = snapshot.if_contains("sockets");
  ASSERT_TRUE(list != nullptr && list->is_array()) << run.out;
  EXPECT_EQ(number(metrics->get_object(), "socket_count"), static_cast<int64_t>(list->get_array().size()));

  for (const auto& want : expected) {
    SCOPED_TRACE(want.what);
    int matches = 0;
    for (const auto& item : list->get_array()) {
      if (!item.is_object()) continue;
      const auto& s = item.get_object();
      if (text(s, "protocol") != want.protocol || text(s, "local_addr") != want.localAddr ||
          number(s, "local_port") != want.localPort || number(s, "remote_port").value_or(0) != want.remotePort) {
        continue;
      }
      ++matches;
      EXPECT_EQ(text(s, "state"), want.state);
      EXPECT_EQ(text(s, "scope"), want.scope);
      EXPECT_EQ(text(s, "remote_addr"), want.remoteAddr);
      EXPECT_EQ(number(s, "pid"), 0) << "no Windows process owns a Linux socket";
    }
    EXPECT_EQ(matches, 1) << json::serialize(*list);
  }
}

// The table for people from the Windows program: into a pipe (no console), every cell
// at full length and no colour; the filter keeps only the port asked for.
TEST(SnapshotUnderWine, TableForPeopleIntoAPipe) {
  LinuxSockets sockets;
  const int anyTcp = sockets.open(AF_INET, SOCK_STREAM, "0.0.0.0");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string port = std::to_string(localPort(anyTcp));
  CommandResult run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = runCommand({OSTREL_WINE_RUN, OSTREL_SERVICE_EXE, "snapshot", "-table", "-proto", "tcp", "-port", port},
                     std::chrono::seconds(150));
    if (!(run.exitCode == 1 && run.err.find("failed: 122") != std::string::npos)) break;
  }
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Windows' own line ends, as every text its console programs print.
  std::erase(run.out, '\r');
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.starts_with("PROTO  LOCAL")) << run.out;
  EXPECT_NE(run.out.find("\ntcp    0.0.0.0:" + port + " "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LISTENING  all interfaces  -    -\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n1 endpoint (of "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", 1 listener, 1 exposed on all interfaces, 1 unattributed\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ostrel::testing
