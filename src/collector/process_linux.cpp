// Process queries on Linux. A descriptor of /proc/PID plays the part of a process handle:
// it stays tied to the process it was opened for, so reading "exe" through it cannot
// land on a newer process that was given the same identifier in between.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "collector/process_queries.h"

namespace ostrel::collector {
namespace {

// Identifiers outside the kernel's range name no process; they must not be cut down
// into one that exists.
bool validPid(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

int openProcessDirectory(int64_t pid) {
  if (!validPid(pid)) return -1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%lld", static_cast<long long>(pid));
  return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

class LinuxProcessQueries final : public ProcessQueries {
 public:
  std::optional<Handle> openLimited(int64_t pid) override {
    const int fd = openProcessDirectory(pid);
    if (fd < 0) return std::nullopt;
    return static_cast<Handle>(fd);
  }

  std::optional<std::string> imagePath(Handle handle) override {
    const int fd = static_cast<int>(handle);
    // Paths are usually short; grow only for the rare long one.
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
      const ssize_t n = ::readlinkat(fd, "exe", buffer.data(), buffer.size());
      // Kernel threads have no image, and other users' processes may not be readable.
      if (n < 0) return std::nullopt;
      if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
      if (buffer.size() >= (1u << 20)) return std::nullopt;
      buffer.resize(buffer.size() * 2);
    }
  }

  void close(Handle handle) override { ::close(static_cast<int>(handle)); }

  bool probe(int64_t pid) override {
    const int fd = openProcessDirectory(pid);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
};

}  // namespace

ProcessQueries& systemProcessQueries() {
  static LinuxProcessQueries queries;
  return queries;
}

}  // namespace ostrel::collector
