/*
 * POSIX versions of the steps declared in config_file.h, each failure worded by systemFailure as
 * "<op> <path>: <system text>". createOwnerOnlyFile opens with O_EXCL so an existing entry is
 * never touched, then sets the mode, writes, syncs and closes in that order, keeping only the
 * first failing step's name and code and unlinking the file if any step failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "winservice/config_file.h"

namespace ostrel::winservice {

namespace {

std::unexpected<base::Error> systemFailure(const char* op, const std::string& path, int code) {
  return base::fail(std::string(op) + " " + path + ": " + std::generic_category().message(code));
}

}  // namespace

base::Result<PathKind> pathKind(const std::string& path) {
  // c_str() would cut a path at an embedded NUL and stat a different name, so such a path is
  // refused as EINVAL.
  if (path.find('\0') != std::string::npos) return systemFailure("stat", path, EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return PathKind::missing;
    return systemFailure("stat", path, errno);
  }
  return S_ISDIR(info.st_mode) ? PathKind::directory : PathKind::other;
}

base::Status createDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // errno is saved first because the stat inside pathKind may overwrite it.
  const int code = errno;
  if (code == EEXIST) {
    // EEXIST for something that is not a folder falls through and is reported as the mkdir
    // failure.
    if (auto kind = pathKind(path); kind && *kind == PathKind::directory) return {};
  }
  return systemFailure("mkdir", path, code);
}

base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content) {
  if (path.find('\0') != std::string::npos) return systemFailure("open", path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return systemFailure("open", path, errno);
  }
  // The umask can only take bits away from the mode given to open, and a strict one
  // would leave the owner unable to edit the file: set exactly 0600.
  int code = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  const char* op = "chmod";
  // The loop runs only while no earlier step failed; a short write advances done and the rest is
  // written on the next pass.
  for (size_t done = 0; code == 0 && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      op = "write";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (code == 0 && ::fsync(fd) != 0) {
    code = errno;
    op = "sync";
  }
  // close always runs, but its failure is recorded only when nothing failed before it.
  if (::close(fd) != 0 && code == 0) {
    code = errno;
    op = "close";
  }
  if (code != 0) {
    ::unlink(path.c_str());
    return systemFailure(op, path, code);
  }
  return true;
}

}  // namespace ostrel::winservice
