// The runner on POSIX systems: posix_spawn into a process group of the child's own, two
// pipes read with poll, and SIGKILL to the whole group when the context ends, so a
// script's own children cannot keep the pipes open and outlive the deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "actions/runner.h"
#include "base/system_message.h"
#include "base/unique_fd.h"

extern char** environ;

namespace ostrel::actions {
namespace {

using Clock = base::Context::Clock;

using Fd = base::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so a child started at the same time by another request holds no
  // copy of our pipe and cannot keep it open after our child has ended.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// Woken through a byte in a pipe when the context is cancelled. Shared with the
// cancellation callback, which may still be running when the run has ended.
struct Wake {
  Pipe pipe;
};

bool executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The search of the shell, minus its habits that would run something else than what
// was asked for: an empty entry does not mean the current directory, and there is no
// default list when PATH is unset.
std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

// Appends what can be read now (at most `reads` chunks); false once the pipe has no
// writer left.
bool drain(int fd, std::string& out, int reads = 1 << 30) {
  char buffer[65536];
  while (reads-- > 0) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// Milliseconds until the deadline, rounded up so poll never wakes just before it; -1
// without a deadline.
int pollTimeout(const base::Context& ctx, std::optional<int> cap = std::nullopt) {
  auto deadline = ctx.deadline();
  int timeout = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    timeout = left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
  }
  if (cap && (timeout < 0 || timeout > *cap)) timeout = *cap;
  return timeout;
}

std::string signalText(int sig) {
  std::string text = strsignal(sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

void killGroup(pid_t pid) {
  // The child leads its own group; the group id stays reserved until we reap it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

CommandOutput runCommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandOutput result;
  // The system call would end the text at the NUL and run or pass something else.
  auto holdsNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (holdsNul(name) || std::any_of(args.begin(), args.end(), holdsNul)) {
    result.error = base::Error("exec: \"" + name + "\": an argument holds a NUL byte");
    return result;
  }
  auto path = lookPath(name);
  if (!path) {
    result.error = base::Error("exec: \"" + name + "\": executable file not found in $PATH");
    return result;
  }
  if (ctx.done()) {
    result.error = ctx.err();
    return result;
  }

  auto startError = [&](int code) {
    result.error = base::Error("fork/exec " + *path + ": " + base::systemMessage(static_cast<uint32_t>(code)));
    return result;
  };
  Pipe out, err;
  auto wake = std::make_shared<Wake>();
  if (!makePipe(out) || !makePipe(err) || !makePipe(wake->pipe)) return startError(errno);
  fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
  fcntl(wake->pipe.write.get(), F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Nothing of ours beyond the three streams: a descriptor opened elsewhere in the
  // program without close-on-exec (a socket of a library, say) would otherwise live on
  // in the tool, and a listening socket with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so one signal ends the program and everything it started;
  // signals the engine ignores (a broken pipe) are the child's to handle as usual.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out.write.reset();
  err.write.reset();
  if (spawned != 0) return startError(spawned);

  auto registration = ctx.onCancel([wake] {
    char byte = 1;
    ssize_t ignored = ::write(wake->pipe.write.get(), &byte, 1);
    (void)ignored;
  });

  bool killed = false;
  auto killNow = [&] {
    killGroup(pid);
    killed = true;
  };
  // Read both pipes until the program (and whatever inherited them) has closed them,
  // so neither can fill up and stall it.
  while (out.read.valid() || err.read.valid()) {
    if (ctx.done()) {
      killNow();
      break;
    }
    pollfd fds[3] = {{out.read.valid() ? out.read.get() : -1, POLLIN, 0},
                     {err.read.valid() ? err.read.get() : -1, POLLIN, 0},
                     {wake->pipe.read.get(), POLLIN, 0}};
    int ready = poll(fds, 3, pollTimeout(ctx));
    if (ready < 0 && errno != EINTR) {
      killNow();
      break;
    }
    if (ready <= 0 || fds[2].revents != 0) continue;  // the loop head checks the context
    if (fds[0].revents != 0 && !drain(out.read.get(), result.stdoutText)) out.read.reset();
    if (fds[1].revents != 0 && !drain(err.read.get(), result.stderrText)) err.read.reset();
  }

  int status = 0;
  std::optional<int> waitError;
  for (;;) {
    pid_t done = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      // The program's end cannot be known (it was reaped elsewhere): not a success.
      waitError = errno;
      break;
    }
    if (done == 0) {
      // The pipes are closed but the program runs on: wait for it, still watching
      // the context.
      if (ctx.done()) {
        killNow();
        continue;
      }
      pollfd fd = {wake->pipe.read.get(), POLLIN, 0};
      poll(&fd, 1, pollTimeout(ctx, 10));
    }
  }
  // Whatever the killed program wrote before it died is still worth reporting; a
  // bounded read, since something outside its group may still be writing.
  if (out.read.valid()) drain(out.read.get(), result.stdoutText, 16);
  if (err.read.valid()) drain(err.read.get(), result.stderrText, 16);

  if (killed) {
    result.error = killedError(ctx);
  } else if (waitError) {
    result.error = base::Error("wait: " + base::systemMessage(static_cast<uint32_t>(*waitError)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = exitStatusError(static_cast<uint64_t>(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.error = base::Error(signalText(WTERMSIG(status)));
  }
  return result;
}

}  // namespace ostrel::actions
