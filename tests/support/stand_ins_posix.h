#pragma once
// Stand-ins for the system tools the actions and the service commands run: executable
// scripts named netsh, powershell, nft and systemctl in a fresh directory that a test
// puts first on the search path. Each records the arguments it got and plays the next
// scripted step: print this, exit with that code, or hang (with a child of its own, as
// real tools may have).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

class StandIns {
 public:
  struct Step {
    std::string out;
    std::string err;
    int exit = 0;
    bool hang = false;
    bool listDescriptors = false;  // note the descriptors the tool was started with
  };

  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::string& dir() const { return dir_; }
  // This directory, then the search path this process was started with.
  std::string searchPath() const;

  // The steps of the next calls of the program, in order; calls past them print
  // nothing and exit 0.
  void script(const std::string& program, std::vector<Step> steps);
  // Forgets every call and step.
  void reset();

  // The arguments of each call so far (without the program name).
  std::vector<std::vector<std::string>> calls(const std::string& program) const;

  // The descriptors of call number `call` (1-based) that asked for them, by number, each
  // with what it refers to ("socket:[123]", "pipe:[456]", a path). The listing program's
  // own view of its descriptor folder is among them.
  std::map<int, std::string> descriptors(const std::string& program, int call) const;

  // The process ids of the hanging call number `call` (1-based): the script and the
  // child it waits for; nullopt until the call has reached its hang.
  std::optional<std::vector<pid_t>> hungProcesses(const std::string& program, int call) const;

 private:
  std::string dir_;
  std::vector<std::string> programs_ = {"netsh", "powershell", "nft", "systemctl"};
};

// A process that still runs: it exists and is not a zombie waiting to be reaped.
bool processRunning(pid_t pid);
// Waits until the process no longer runs (a kill takes effect a moment after it was
// sent); false if it still runs after the limit.
bool processEnds(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace ostrel::testing
