/*
 * Lists a process's thread ids from its task directory, keeping only entries whose whole name is a
 * positive decimal number.
 */
#include "collector/proc_tasks_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace ostrel::collector {

std::vector<int> threadIds(int dirFd, const char* taskPath) {
  std::vector<int> ids;
  const int fd = ::openat(dirFd, taskPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ids;
  // On success the DIR owns fd and closedir releases it; only a failed fdopendir leaves fd to
  // close here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return ids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const char* end = entry->d_name + std::strlen(entry->d_name);
    int id = 0;
    auto [ptr, ec] = std::from_chars(entry->d_name, end, id);
    // "." and ".." fail the parse and are skipped.
    if (ec == std::errc() && ptr == end && id > 0) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

}  // namespace ostrel::collector
