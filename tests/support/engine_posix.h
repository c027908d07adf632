#pragma once
// A real engine for tests: `ostrel-service serve` as a child process on a free port.

#include <memory>
#include <string>
#include <vector>

#include "support/child_posix.h"

namespace ostrel::testing {

class EngineProcess {
 public:
  // Starts the engine and waits until /api/health answers and its first capture is
  // taken (or 20 s have passed); throws when it does not answer.
  // `environment` adds "NAME=value" entries to the engine's environment (a search path
  // with stand-in tools first, say).
  // `port` 0 takes a free one. It polls unless `extraArgs` names -kernel-events. Unless `extraArgs` names a history
  // store, the engine keeps its history in a folder of its own, removed with it.
  explicit EngineProcess(const std::string& program, std::vector<std::string> extraArgs = {},
                         const std::string& interval = "100ms", const std::vector<std::string>& environment = {},
                         int port = 0);
  ~EngineProcess();
  int port() const { return port_; }
  RunningProgram& process() { return *process_; }
  // Sends SIGINT and waits for the exit status; -1 on time-out.
  int interrupt(std::chrono::milliseconds limit);

 private:
  int port_;
  std::string historyFolder_;
  std::unique_ptr<RunningProgram> process_;
};

}  // namespace ostrel::testing
