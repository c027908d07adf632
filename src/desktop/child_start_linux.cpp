#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "desktop/child_start.h"

extern char** environ;

namespace ostrel::desktop {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// A pidfd names the process itself, so ending it can never hit a later process that
// happens to get the same number.
class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int64_t id() const override { return pid_; }

  base::Status terminate() override {
    if (!pidfd_.valid()) {
      // Without a pidfd (a kernel before 5.3) the number is all there is.
      if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
        return base::fail("terminate process " + std::to_string(pid_) + ": " + errnoText(errno));
      return {};
    }
    if (pidfdSendSignal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH)
      return base::fail("terminate process " + std::to_string(pid_) + ": " + errnoText(errno));
    // The process is gone once its pidfd reads ready; until then it may still hold
    // the engine's port.
    pollfd p{pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, 3000) < 0 && errno == EINTR) {
    }
    return {};
  }

 private:
  pid_t pid_;
  base::UniqueFd pidfd_;
};

}  // namespace

std::string_view engineProgramName() { return "ostrel-service"; }

base::Result<std::shared_ptr<ChildProcess>> startDetachedProcess(const std::string& program,
                                                                 const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session, so a terminal's Ctrl+C or hang-up for this program does not
  // reach the engine; signal dispositions and mask start fresh (this program ignores
  // SIGPIPE for its own reasons).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail("fork/exec " + program + ": " + errnoText(rc));

  int pidfd = pidfdOpen(pid);
  // Never waited for by anyone who cares about the result, but reaped when it ends so
  // that it does not linger as a zombie for the rest of this program's life.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::shared_ptr<ChildProcess>(std::make_shared<PosixChild>(pid, pidfd));
}

}  // namespace ostrel::desktop
