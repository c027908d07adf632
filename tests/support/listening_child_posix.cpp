#include "support/listening_child_posix.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/sockets_posix.h"

namespace ostrel::testing {

ListeningChild::ListeningChild() {
  TestSocket listener = TestSocket::tcpListener("127.0.0.1");
  port_ = listener.port();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child only waits, holding its copy of the listener, and goes with the test
    // if the test dies first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  // From here on the child alone owns the endpoint.
  listener.close();
}

ListeningChild::~ListeningChild() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ListeningChild::running() {
  if (status_ >= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return false;
}

int ListeningChild::awaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace ostrel::testing
