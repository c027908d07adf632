#pragma once
// Ending a process by its identifier, in two steps that fail differently: opening it
// (the system may refuse, "OpenProcess: <the system's message>") and ending what was
// opened ("DuplicateHandle: …" or "TerminateProcess: …"). What is ended is the very
// process that was opened, even if it exits and its identifier is reused in between:
// Windows holds a process handle, Linux a process file descriptor.

#include <cstdint>

#include "base/error.h"

namespace ostrel::server {

class OpenedProcess {
 public:
  static base::Result<OpenedProcess> open(int64_t pid);
  // Ends the process at once, with exit code 1 on Windows and SIGKILL on Linux.
  base::Status terminate();

  OpenedProcess(OpenedProcess&& other) noexcept : handle_(other.handle_), valid_(other.valid_) { other.valid_ = false; }
  OpenedProcess& operator=(OpenedProcess&& other) noexcept;
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;
  ~OpenedProcess() { close(); }

 private:
  explicit OpenedProcess(intptr_t handle) : handle_(handle), valid_(true) {}
  void close();
  intptr_t handle_ = 0;  // a HANDLE on Windows, a pidfd on Linux
  bool valid_ = false;
};

int64_t currentProcessId();

}  // namespace ostrel::server
