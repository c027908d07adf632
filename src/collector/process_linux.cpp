// Process queries on Linux. A descriptor of /proc/PID plays the part of a process handle:
// it stays tied to the process it was opened for, so reading "exe" through it cannot
// land on a newer process that was given the same identifier in between. Its image is
// read through a thread of it that has not exited: its first thread may have ended
// while the others run on (collector/proc_tasks_linux.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "collector/proc_tasks_linux.h"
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

std::optional<std::string> readExeLink(int fd) {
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

// The kernel writes the link of an image that was unlinked as its old path and this.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Whether the link names a deleted image. A file may really be called "… (deleted)":
// that is the image only when it is the very file the process runs.
bool isDeletedImage(int fd, const std::string& link) {
  if (!link.ends_with(kDeletedSuffix)) return false;
  struct stat image {};
  struct stat named {};
  if (::fstatat(fd, "exe", &image, 0) != 0) return true;
  return ::stat(link.c_str(), &named) != 0 || named.st_dev != image.st_dev || named.st_ino != image.st_ino;
}

// Whether the process of the /proc/PID descriptor is exiting, a zombie or dead: the
// state in "stat", the field after the parenthesised name (which may itself hold ')'
// or blanks), or the kernel's exiting flag six fields on. An exiting process has
// already let go of its image, so what is read of it meanwhile is only half of it.
bool hasExited(int dirFd) {
  const int fd = ::openat(dirFd, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone meanwhile
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view stat(buffer, static_cast<size_t>(n));
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X') return true;
  // state ppid pgrp session tty_nr tpgid flags
  std::string_view rest = stat.substr(close + 2);
  for (int field = 0; field < 6; ++field) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    rest.remove_prefix(blank + 1);
  }
  constexpr unsigned long kExitingFlag = 0x4;  // PF_EXITING
  unsigned long flags = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags);
  return ec == std::errc() && (flags & kExitingFlag) != 0;
}

// The directory of a thread of the process that has not exited: the process's own while
// its first thread runs, else that of another one. None once every thread has exited:
// the process is on its way out and holds nothing any more.
base::UniqueFd openLiveThread(int dirFd) {
  if (!hasExited(dirFd)) return base::UniqueFd(::openat(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int tid : threadIds(dirFd, "task")) {
    char path[32];
    std::snprintf(path, sizeof path, "task/%d", tid);
    base::UniqueFd thread(::openat(dirFd, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (thread && !hasExited(thread.get())) return thread;
  }
  return base::UniqueFd();
}

class LinuxProcessQueries final : public ProcessQueries {
 public:
  std::optional<Handle> openLimited(int64_t pid) override {
    const int fd = openProcessDirectory(pid);
    if (fd < 0) return std::nullopt;
    return static_cast<Handle>(fd);
  }

  std::optional<std::string> imagePath(Handle handle) override {
    const base::UniqueFd thread = openLiveThread(static_cast<int>(handle));
    if (!thread) return std::nullopt;
    auto link = readExeLink(thread.get());
    if (link && isDeletedImage(thread.get(), *link)) link->resize(link->size() - kDeletedSuffix.size());
    return link;
  }

  bool imageDeleted(Handle handle) override {
    const base::UniqueFd thread = openLiveThread(static_cast<int>(handle));
    if (!thread) return false;
    auto link = readExeLink(thread.get());
    return link && isDeletedImage(thread.get(), *link);
  }

  void close(Handle handle) override { ::close(static_cast<int>(handle)); }

  // A process whose threads have all exited but which is not yet reaped still has its
  // directory; it holds nothing any more and counts as gone. One whose first thread
  // alone has ended runs on.
  bool probe(int64_t pid) override {
    const base::UniqueFd process(openProcessDirectory(pid));
    return process && openLiveThread(process.get());
  }
};

}  // namespace

ProcessQueries& systemProcessQueries() {
  static LinuxProcessQueries queries;
  return queries;
}

}  // namespace ostrel::collector
