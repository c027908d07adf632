#pragma once
// Running the built programs as real processes in tests: capture their output, wait
// with a limit, read a long-running program's output line by line.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments and waits at most `limit`.
RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv);
  // With these "NAME=value" entries added to (or replacing those of) our environment.
  RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The next line of standard output without its newline; nullopt on time-out or end.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // What came on standard error since the last call.
  std::string stderrText();
  // Standard error up to its first whole line, waiting at most `limit`; a watch says how
  // it watches there once its first capture, the reference, is taken.
  std::string awaitStderrLine(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }
  void kill();
  // Sends sig and waits for the exit status (128 + signal when killed); -1 on time-out.
  int signalAndWait(int sig, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string pending_;
};

}  // namespace ostrel::testing
