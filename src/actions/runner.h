#pragma once
// Running one external program to its end: found on the executable search path, each
// argument handed over as one argument and never through a shell, standard output and
// error captured, and killed (with whatever it started) when the context ends or its
// deadline passes. Handles and pipes are released on every path.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::actions {

struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;
  // Why the run failed: the program was not found or did not start ("exec: ..."),
  // ended with a code other than 0 ("exit status N"), or was killed ("killed: context
  // deadline exceeded", "killed: context canceled", or the signal that ended it).
  std::optional<base::Error> error;
};

// The platform side: runs `name` with `args` until it ends or ctx ends.
CommandOutput runCommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);

// How long one command may run: 15 s, unless a test has set it shorter.
std::chrono::milliseconds commandTimeout();

// Lets a test shorten the deadline of every command for as long as it lives.
class ScopedCommandTimeout {
 public:
  explicit ScopedCommandTimeout(std::chrono::milliseconds timeout);
  ~ScopedCommandTimeout();
  ScopedCommandTimeout(const ScopedCommandTimeout&) = delete;
  ScopedCommandTimeout& operator=(const ScopedCommandTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// Messages shared by both platform sides.
base::Error exitStatusError(uint64_t code);
base::Error killedError(const base::Context& ctx);

}  // namespace ostrel::actions
