#pragma once
// Runs a program to its end with a deadline, collecting what it writes.

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::testing {

struct CommandResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;  // -1 unless the program exited normally
  std::string out;
  std::string err;
};

// argv[0] is a path; the program is killed when the timeout passes.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout);

}  // namespace ostrel::testing
