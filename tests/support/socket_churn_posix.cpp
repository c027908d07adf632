/*
 * Forks a child that keeps making and closing loopback sockets, in one of two styles, until the
 * object kills and reaps it.
 */
#include "support/socket_churn_posix.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

#include "support/sockets_posix.h"

namespace ostrel::testing {

namespace {

// The deque holds at most 20 listeners; each push past that destroys the oldest. At 50 ms a step,
// each lives about a second.
[[noreturn]] void rotateListeners() {
  std::deque<TestSocket> open;
  for (;;) {
    open.push_back(TestSocket::tcpListener("127.0.0.1"));
    if (open.size() > 20) open.pop_front();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Each pass makes a listener, connects to it, waits 2 ms and closes the client. The listener
// closes as it goes out of scope.
[[noreturn]] void connectAndClose() {
  for (;;) {
    auto listener = TestSocket::tcpListener("127.0.0.1");
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(listener.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(client);
  }
}

}  // namespace

SocketChurn::SocketChurn(Style style) {
  pid_ = ::fork();
  // The parent returns here; the child never returns, as both loops run forever.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (style == Style::listeners) rotateListeners();
  connectAndClose();
}

SocketChurn::~SocketChurn() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace ostrel::testing
