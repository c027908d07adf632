// One request at a time through the engine's HTTP front: the real Server with its
// routes, guards and handlers, serving on a loopback port inside this process. Each
// input is written on a fresh connection as the request bytes, the sending side is
// then shut, and the answer is read until the engine closes the connection. It must
// answer (or close) within a few seconds whatever the bytes were, and whatever it
// sends must be an HTTP response.
//
// "$PORT" in an input stands for the engine's port, so that seeds can carry a Host
// header and an Origin the guards accept; the action token is fixed (see kToken).
//
// Nothing the requests ask for reaches the machine: captures come from a fixed
// snapshot whose processes cannot exist (above the kernel's highest PID), and PATH
// names an empty folder, so no firewall or inventory command can be found to run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "core/types.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using ostrel::server::Server;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
// Far above the Linux limit of 4,194,304 PIDs, so no process can ever hold it.
constexpr int64_t kNoSuchPid = 2147480001;
constexpr auto kAnswerLimit = std::chrono::seconds(10);

struct Engine {
  fs::path dir;
  int port = 0;
  std::unique_ptr<Server> server;
  ostrel::base::Context ctx = ostrel::base::Context().withCancel();
  std::thread thread;
};
Engine* engine = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("no free loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

ostrel::core::Snapshot fixedSnapshot() {
  auto socket = [](std::string protocol, std::string local, int64_t port, std::string remote, int64_t remotePort,
                   std::string state, std::string scope) {
    ostrel::core::Socket s;
    s.protocol = std::move(protocol);
    s.localAddr = std::move(local);
    s.localPort = port;
    s.remoteAddr = std::move(remote);
    s.remotePort = remotePort;
    s.state = std::move(state);
    s.pid = kNoSuchPid;
    s.processName = "fuzz-engine";
    s.exePath = "/nonexistent/fuzz-engine";
    s.scope = std::move(scope);
    return s;
  };
  return ostrel::core::newSnapshot("fuzz-host",
                                   {socket("tcp", "0.0.0.0", 8080, "0.0.0.0", 0, "LISTENING", "all_interfaces"),
                                    socket("tcp", "127.0.0.1", 5432, "127.0.0.1", 40000, "ESTABLISHED", "loopback"),
                                    socket("udp", "::", 53, "", 0, "LISTENING", "all_interfaces")});
}

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void startEngine() {
  engine = new Engine;
  engine->dir = fs::temp_directory_path() / ("ostrel-http-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(engine->dir / "empty-path");
  ::setenv("PATH", (engine->dir / "empty-path").c_str(), 1);
  writeFile(engine->dir / "page.html", "<!doctype html><title>Ostrel</title>\n");
  engine->port = freePort();

  ostrel::server::Config config;
  config.addr = "127.0.0.1:" + std::to_string(engine->port);
  config.interval = std::chrono::hours(1);  // one capture at start; requests make the rest
  config.uiPath = (engine->dir / "page.html").string();
  config.baselinePath = (engine->dir / "baseline.json").string();
  config.actionToken = kToken;
  auto server = Server::create(config);
  if (!server) fail("engine refused its configuration: " + server.error().message());
  engine->server = std::move(*server);
  engine->server->setSnapshotFn(
      [](const ostrel::base::Context&) -> ostrel::base::Result<ostrel::core::Snapshot> { return fixedSnapshot(); });
  engine->thread = std::thread([] {
    if (auto served = engine->server->serve(engine->ctx); !served) fail("engine stopped: " + served.error().message());
  });
  engine->thread.detach();
  // The engine is left serving at exit: stopping it from an exit handler would run its
  // shutdown after statics it uses may already be gone. Its threads sit idle by then.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(engine->dir, ignored);
  });
}

int connectToEngine() {
  auto until = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(engine->port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    // The engine starts listening a moment after the first input arrives.
    if (std::chrono::steady_clock::now() > until) fail("the engine does not accept connections");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string withPort(std::string_view input) {
  std::string out;
  const std::string port = std::to_string(engine->port);
  size_t at = 0;
  for (size_t hit; (hit = input.find("$PORT", at)) != std::string_view::npos; at = hit + 5) {
    out.append(input.substr(at, hit - at));
    out += port;
  }
  out.append(input.substr(at));
  return out;
}

// Writes the request and reads the answer at the same time, so that neither side can
// block the other on a full socket buffer.
std::string sendAndReceive(int fd, const std::string& request) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool sending = true;
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  std::string answer;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail("no answer and no close within " + std::to_string(kAnswerLimit.count()) + " s; " +
           std::to_string(answer.size()) + " bytes so far");
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // The engine may answer and close before taking the whole request.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (sending && sent == request.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return answer;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string request = withPort(std::string_view(reinterpret_cast<const char*>(data), size));
  int fd = connectToEngine();
  std::string answer = sendAndReceive(fd, request);
  // A reset instead of a normal close: a fuzzing run opens millions of connections
  // and must not leave one TIME_WAIT entry behind for each.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) fail("the answer is not HTTP:\n" + answer.substr(0, 200));
  return 0;
}
