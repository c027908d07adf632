/*
 * Starts built programs with posix_spawn, each with standard output and standard error on pipes of
 * their own, and reads those pipes with poll under deadlines. runProgram reads both streams until
 * both end or the limit passes, then reaps the child. RunningProgram keeps the child running:
 * readLine buffers standard output in pending_ and hands it out a whole line at a time. Standard
 * error is made non-blocking, so stderrText takes what is waiting and returns at once. The
 * destructor kills and reaps the child before closing both pipes.
 */
#include "support/child_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace ostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, int& outFd, int& errFd,
            const std::vector<std::string>& environment = {}) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of other spawned children; the dup2 copies onto 1 and 2 do not
  // carry the flag, so the child still writes to them.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The extra entries come first; each inherited entry follows unless an extra one has its name.
  std::vector<std::string> envStrings = environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : environment) {
      // Names are compared up to and including '=', so an extra "PATH=..." replaces an inherited
      // "PATH=..." but not "PATHEXT=...".
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
    }
    if (!replaced) envStrings.emplace_back(entry);
  }
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the write ends, so a read sees end of file once the child's
  // copies are gone.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

// Reads what is available from fd into out; false at end of file.
bool drain(int fd, std::string& out) {
  // One read per call, so callers loop. A result of zero or below covers end of file and errors
  // alike, including EAGAIN on the non-blocking standard error pipe.
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// A child ended by a signal maps to 128 plus its number: SIGKILL (9) gives 137.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  int outFd, errFd;
  pid_t pid = spawn(argv, outFd, errFd);
  auto deadline = Clock::now() + limit;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && Clock::now() < deadline) {
    // poll ignores an entry with a negative descriptor, so a stream that has ended drops out while
    // the array keeps its shape.
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A wait of at least 1 ms; after a time-out the loop condition checks the deadline again.
    if (poll(fds, 2, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    // POLLHUP also leads to a read, which returns 0 and marks the stream ended once the writer is
    // gone.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = drain(outFd, r.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = drain(errFd, r.err);
  }
  close(outFd);
  close(errFd);
  // A stream still open at the deadline means the child is killed and reaped, and status stays -1.
  if (outOpen || errOpen) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = decodeStatus(status);
  return r;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  pid_ = spawn(argv, outFd_, errFd_);
  fcntl(errFd_, F_SETFL, fcntl(errFd_, F_GETFL) | O_NONBLOCK);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  pid_ = spawn(argv, outFd_, errFd_, environment);
  fcntl(errFd_, F_SETFL, fcntl(errFd_, F_GETFL) | O_NONBLOCK);
}

RunningProgram::~RunningProgram() {
  kill();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// pid_ becomes -1 after the reap, so a second call or the destructor sends nothing.
void RunningProgram::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int RunningProgram::signalAndWait(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    // WNOHANG with a 10 ms sleep between tries. On time-out pid_ is kept, so the destructor still
    // kills the child.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return decodeStatus(status);
    }
    usleep(10000);
  }
  return -1;
}

std::optional<std::string> RunningProgram::readLine(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Lines already buffered come first, because one read can bring several lines.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{outFd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    // End of file ends the wait; a last line without a newline stays in pending_.
    if (!drain(outFd_, pending_)) return std::nullopt;
  }
}

std::string RunningProgram::stderrText() {
  std::string text;
  while (drain(errFd_, text)) {
  }
  return text;
}

std::string RunningProgram::awaitStderrLine(std::chrono::milliseconds limit) {
  std::string said;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks every 20 ms and returns all text read, which may hold more than one line, or none.
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    said += stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return said;
}

}  // namespace ostrel::testing
