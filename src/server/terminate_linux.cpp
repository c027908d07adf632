// Termination on Linux through a process file descriptor: once opened it names that
// one process for good, so a signal through it can never reach a process that took
// over the identifier.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/system_message.h"
#include "server/terminate.h"

namespace ostrel::server {
namespace {

// Through syscall(2): the C library's own wrappers are not declared for C++ by every
// version that ships them.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

base::Error systemError(const char* call, int code) {
  return base::Error(std::string(call) + ": " + base::systemMessage(static_cast<uint32_t>(code)));
}

}  // namespace

base::Result<OpenedProcess> OpenedProcess::open(int64_t pid) {
  // An identifier that pid_t cannot hold names no process; it must not wrap into one.
  if (pid <= 0 || pid > INT_MAX) return base::fail(systemError("OpenProcess", ESRCH));
  int fd = pidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return base::fail(systemError("OpenProcess", errno));
  // Opening succeeds for any process; signal 0 asks the question that opening a
  // process on Windows answers: whether we may act on it at all.
  if (pidfdSendSignal(fd, 0) != 0) {
    int code = errno;
    ::close(fd);
    return base::fail(systemError("OpenProcess", code));
  }
  return OpenedProcess(fd);
}

base::Status OpenedProcess::terminate() {
  if (!valid_) return base::fail(systemError("TerminateProcess", EBADF));
  if (pidfdSendSignal(static_cast<int>(handle_), SIGKILL) != 0) {
    return base::fail(systemError("TerminateProcess", errno));
  }
  return {};
}

void OpenedProcess::close() {
  if (valid_) ::close(static_cast<int>(handle_));
  valid_ = false;
}

int64_t currentProcessId() { return getpid(); }

}  // namespace ostrel::server
