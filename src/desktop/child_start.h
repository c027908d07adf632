#pragma once
// Starting a program that lives on by itself: no window, no console of ours, its
// standard streams on the null device, never waited for. The desktop program starts
// its sibling engine this way and may later end it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::desktop {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int64_t id() const = 0;
  // Ends the process at once and waits a moment for it to be gone; a process that has
  // already ended counts as ended.
  virtual base::Status terminate() = 0;
};

// Starts program with args, in the caller's working folder and environment.
base::Result<std::shared_ptr<ChildProcess>> startDetachedProcess(const std::string& program,
                                                                 const std::vector<std::string>& args);

// The engine program's file name on this platform.
std::string_view engineProgramName();

}  // namespace ostrel::desktop
