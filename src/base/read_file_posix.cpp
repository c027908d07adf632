#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "base/read_file.h"

namespace ostrel::base {
namespace {

// The size hint only saves copies; a file that claims to be huge must not make us
// allocate its size up front.
constexpr size_t kReserveLimit = size_t{64} << 20;

Error systemError(const char* op, const std::string& path, int code) {
  return Error(std::string(op) + " " + path + ": " + std::generic_category().message(code));
}

// Reads what is left of an open file and closes it.
Result<std::string> readOpenFile(int fd, const std::string& path, const struct stat& info) {
  std::string content;
  int code = 0;
  try {
    if (info.st_size > 0) content.reserve(std::min(static_cast<size_t>(info.st_size), kReserveLimit));
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        code = errno;
        break;
      }
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
  } catch (const std::exception&) {
    code = ENOMEM;
  }
  ::close(fd);
  if (code != 0) return fail(systemError("read", path, code));
  return content;
}

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  // The system call would silently stop at an embedded NUL and open another file.
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, EINVAL));
  int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) info.st_size = 0;
  return readOpenFile(fd, path, info);
}

Result<std::string> readPrivateFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, EINVAL));
  // Non-blocking, so that a pipe put in its place cannot hold the open.
  int fd = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) return fail(Error(path + " is a symbolic link"));
  if (fd < 0) return fail(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return fail(systemError("open", path, code));
  }
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    return fail(Error(path + " " + why));
  };
  if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("may be written by other accounts");
  return readOpenFile(fd, path, info);
}

}  // namespace ostrel::base
