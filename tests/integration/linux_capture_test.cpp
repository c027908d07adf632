// What a capture says about this Linux machine, checked against sockets and processes
// the test makes: connected UDP sockets, every loopback address, sockets bound to a
// device, a socket handed to another process, a deleted executable, a process whose
// first thread has ended while the others hold its sockets, and owners that exit while
// captures run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "support/child_posix.h"
#include "support/sockets_posix.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::testing::RunningProgram;
using ostrel::testing::runProgram;
using ostrel::testing::RunResult;

namespace {

json::array snapshotSockets() {
  RunResult r = runProgram({OSTREL_SERVICE_BIN, "snapshot"});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return {};
  return json::parse(r.out).as_object().at("sockets").as_array();
}

std::vector<json::object> socketsOn(const json::array& sockets, const std::string& protocol, int port) {
  std::vector<json::object> out;
  for (const auto& v : sockets) {
    const auto& s = v.as_object();
    if (s.at("protocol").as_string() == protocol && s.at("local_port").as_int64() == port) out.push_back(s);
  }
  return out;
}

std::string text(const json::object& s, const char* key) {
  return s.contains(key) ? std::string(s.at(key).as_string()) : std::string();
}

using Fd = ostrel::base::UniqueFd;

sockaddr_storage address(int family, const std::string& text, int port, socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a->sin_addr), 1) << text;
    length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

int boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

TEST(LinuxCapture, AConnectedUdpSocketCarriesItsPeerAndIsNoListener) {
  struct Case {
    int family;
    const char* address;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.address);
    Fd server(::socket(c.family, SOCK_DGRAM, 0));
    socklen_t length = 0;
    sockaddr_storage at = address(c.family, c.address, 0, length);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&at), length), 0);
    const int serverPort = boundPort(server.get());
    // No bind: connect() picks the local address and port itself.
    Fd client(::socket(c.family, SOCK_DGRAM, 0));
    sockaddr_storage peer = address(c.family, c.address, serverPort, length);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&peer), length), 0);
    const int clientPort = boundPort(client.get());

    const json::array sockets = snapshotSockets();
    auto clients = socketsOn(sockets, "udp", clientPort);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(text(clients[0], "local_addr"), c.address);
    EXPECT_EQ(text(clients[0], "remote_addr"), c.address);
    EXPECT_EQ(clients[0].at("remote_port").as_int64(), serverPort);
    EXPECT_EQ(text(clients[0], "state"), "ESTABLISHED");
    EXPECT_EQ(text(clients[0], "scope"), "loopback");
    EXPECT_EQ(clients[0].at("pid").as_int64(), ::getpid());
    auto servers = socketsOn(sockets, "udp", serverPort);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(text(servers[0], "state"), "LISTENING");
    EXPECT_FALSE(servers[0].contains("remote_addr"));
  }
}

TEST(LinuxCapture, EveryLoopbackAddressIsLoopback) {
  struct Case {
    int family;
    const char* address;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.2"}, Case{AF_INET6, "::ffff:127.0.0.2"}}) {
    SCOPED_TRACE(c.address);
    Fd listener(::socket(c.family, SOCK_STREAM, 0));
    if (c.family == AF_INET6) {
      int v6only = 0;  // an IPv4-mapped address needs a dual-stack socket
      ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    }
    socklen_t length = 0;
    sockaddr_storage at = address(c.family, c.address, 0, length);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    auto found = socketsOn(snapshotSockets(), "tcp", boundPort(listener.get()));
    ASSERT_EQ(found.size(), 1u);
    // An IPv4-mapped address is written in its dotted form, as every mapped one is.
    EXPECT_EQ(text(found[0], "local_addr"), "127.0.0.2");
    EXPECT_EQ(text(found[0], "scope"), "loopback");
  }
}

// A device of this machine other than lo, or empty.
std::string otherDevice() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    std::string name = entry.path().filename().string();
    // Entries such as bonding_masters are files of the class, not devices.
    if (name != "lo" && fs::exists(entry.path() / "ifindex")) return name;
  }
  return "";
}

Fd udpOnDevice(const std::string& device, int port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()), 0)
      << device << ": " << std::strerror(errno);
  socklen_t length = 0;
  sockaddr_storage at = address(AF_INET, "0.0.0.0", port, length);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length), 0) << device << ": " << std::strerror(errno);
  return fd;
}

TEST(LinuxCapture, SocketsBoundToADeviceKeepIt) {
  Fd onLoopback = udpOnDevice("lo", 0);
  const int port = boundPort(onLoopback.get());
  const std::string device = otherDevice();
  std::optional<Fd> onOther;
  if (!device.empty()) onOther.emplace(udpOnDevice(device, port));

  auto found = socketsOn(snapshotSockets(), "udp", port);
  ASSERT_EQ(found.size(), onOther ? 2u : 1u);
  std::map<std::string, json::object> byDevice;
  for (const auto& s : found) byDevice[text(s, "device")] = s;
  ASSERT_TRUE(byDevice.contains("lo"));
  EXPECT_EQ(text(byDevice["lo"], "local_addr"), "0.0.0.0");
  EXPECT_EQ(text(byDevice["lo"], "scope"), "loopback");
  if (!onOther) GTEST_SKIP() << "this machine has no network device besides lo to bind a second socket to";
  ASSERT_TRUE(byDevice.contains(device));
  EXPECT_EQ(text(byDevice[device], "scope"), "specific_interface");
  // One port, one address, one process: only the device tells the two apart.
  RunResult r = runProgram({OSTREL_SERVICE_BIN, "snapshot"});
  EXPECT_NE(r.out.find("\"device\":\"" + device + "\""), std::string::npos);
}

// Waits for the watch to report an event of the type for the port and process.
bool awaitEvent(RunningProgram& watch, const std::string& type, int port, pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = watch.readLine(1s);
    if (!line) continue;
    json::object e = json::parse(*line).as_object();
    const auto& s = e.at("socket").as_object();
    if (s.at("local_port").as_int64() == port && s.at("pid").as_int64() == pid && e.at("type").as_string() == type)
      return true;
  }
  return false;
}

TEST(LinuxCapture, WatchFollowsASocketHandedToAnotherProcess) {
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
  // The receiver is forked before the listener exists, so it holds no copy of its own.
  const pid_t receiver = ::fork();
  ASSERT_GE(receiver, 0);
  if (receiver == 0) {
    if (ostrel::testing::receiveDescriptor(channel[1]) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(channel[1]);

  RunningProgram watch({OSTREL_SERVICE_BIN, "watch", "-interval", "100ms"});
  // The first capture is only the reference: the watch says how it watches once it has it.
  ASSERT_NE(watch.awaitStderrLine(15s).find('\n'), std::string::npos) << "the watch never said how it watches";
  auto listener = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  const int port = listener.port();
  EXPECT_TRUE(awaitEvent(watch, "socket_opened", port, ::getpid())) << watch.stderrText();

  // Handed over, and the sender's copy closed while the sender runs on.
  ASSERT_TRUE(ostrel::testing::sendDescriptor(channel[0], listener.fd()));
  listener.close();
  EXPECT_TRUE(awaitEvent(watch, "socket_closed", port, ::getpid())) << watch.stderrText();
  EXPECT_TRUE(awaitEvent(watch, "socket_opened", port, receiver)) << watch.stderrText();

  ::kill(receiver, SIGKILL);
  ::waitpid(receiver, nullptr, 0);
  ::close(channel[0]);
}

// A program of ours holding a TCP listener and a UDP socket; its ports.
std::pair<int, int> heldPorts(RunningProgram& holder) {
  auto line = holder.readLine(10s);
  EXPECT_TRUE(line) << holder.stderrText();
  int tcp = 0, udp = 0;
  std::string word;
  std::istringstream(line.value_or("")) >> word >> tcp >> udp;
  EXPECT_EQ(word, "ports");
  return {tcp, udp};
}

TEST(LinuxCapture, ADeletedExecutableKeepsItsNameAndPathAndIsMarked) {
  const fs::path folder = fs::temp_directory_path() / ("ostrel-deleted-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path program = folder / "holder-program";
  fs::copy_file(OSTREL_TEST_CLIENT_BIN, program, fs::copy_options::overwrite_existing);
  RunningProgram holder({program.string(), "hold"});
  auto [tcp, udp] = heldPorts(holder);
  fs::remove(program);

  for (auto [protocol, port] : {std::pair{"tcp", tcp}, std::pair{"udp", udp}}) {
    SCOPED_TRACE(protocol);
    auto found = socketsOn(snapshotSockets(), protocol, port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("pid").as_int64(), holder.pid());
    EXPECT_EQ(text(found[0], "process_name"), "holder-program");
    EXPECT_EQ(text(found[0], "exe_path"), program.string());
    EXPECT_TRUE(found[0].contains("exe_deleted") && found[0].at("exe_deleted").as_bool());
  }
  holder.kill();
  fs::remove_all(folder);
}

TEST(LinuxCapture, AProcessWhoseFirstThreadEndedStillOwnsItsSockets) {
  // Its first thread is a zombie, with an empty fd directory and no exe link; the
  // thread left runs the same image and holds the sockets.
  RunningProgram holder({OSTREL_TEST_CLIENT_BIN, "hold-without-main"});
  auto [tcp, udp] = heldPorts(holder);
  const json::array sockets = snapshotSockets();
  for (auto [protocol, port] : {std::pair{"tcp", tcp}, std::pair{"udp", udp}}) {
    SCOPED_TRACE(protocol);
    auto found = socketsOn(sockets, protocol, port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("pid").as_int64(), holder.pid());
    EXPECT_EQ(text(found[0], "process_name"), "ostrel-test-client");
    EXPECT_EQ(text(found[0], "exe_path"), fs::canonical(OSTREL_TEST_CLIENT_BIN).string());
  }
  holder.kill();
}

TEST(LinuxCapture, AnOwnerThatExitsDuringACaptureIsNeverHalfAttributed) {
  // Each round kills the holder at a different moment of a capture running meanwhile:
  // its two sockets are then both its own, with its name, or both unattributed. The
  // same holds for a holder whose first thread had ended before.
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunningProgram holder({OSTREL_TEST_CLIENT_BIN, round % 2 == 0 ? "hold" : "hold-without-main"});
    auto [tcp, udp] = heldPorts(holder);
    std::thread killer([&holder, round] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round));
      holder.kill();
    });
    const json::array sockets = snapshotSockets();
    killer.join();
    std::vector<json::object> held = socketsOn(sockets, "tcp", tcp);
    for (const auto& s : socketsOn(sockets, "udp", udp)) held.push_back(s);
    for (const auto& s : held) {
      if (s.at("pid").as_int64() == 0) {
        EXPECT_FALSE(s.contains("process_name"));
        continue;
      }
      EXPECT_FALSE(text(s, "process_name").empty());
      EXPECT_FALSE(text(s, "exe_path").empty());
    }
    if (held.size() == 2) {
      EXPECT_EQ(held[0].at("pid").as_int64(), held[1].at("pid").as_int64());
    }
  }
}

}  // namespace
