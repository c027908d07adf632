#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/unique_fd.h"
#include "winservice_host/config_access.h"

namespace ostrel::winservice {

const char* const kServiceOnlyAudience = "root";

namespace {

std::unexpected<base::Error> failure(const std::string& path, const std::string& why) {
  return base::fail("protect " + path + ": " + why);
}

std::unexpected<base::Error> systemFailure(const std::string& path, int code) {
  return failure(path, std::generic_category().message(code));
}

using Descriptor = base::UniqueFd;

mode_t serviceOnlyMode(PathKind kind) { return kind == PathKind::directory ? 0700 : 0600; }

// The folder or file itself, never what a symbolic link in its place points at; the
// owner and mode are then changed through the descriptor, so the path cannot be
// swapped between the look and the change. Without blocking: a FIFO planted in the
// file's place must not hang the installer.
base::Result<std::unique_ptr<Descriptor>> openItself(const std::string& path, PathKind kind, struct stat& info) {
  if (path.find('\0') != std::string::npos) return systemFailure(path, EINVAL);
  // No O_DIRECTORY: with it a link to a folder fails as "not a directory" rather than
  // as the link it is. The kind is checked on the descriptor instead.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return failure(path, "it is a symbolic link; refusing to follow it");
    return systemFailure(path, errno);
  }
  auto opened = std::make_unique<Descriptor>(fd);
  if (::fstat(fd, &info) != 0) return systemFailure(path, errno);
  if (kind == PathKind::directory && !S_ISDIR(info.st_mode)) return failure(path, "not a directory");
  if (kind != PathKind::directory && !S_ISREG(info.st_mode)) return failure(path, "not a regular file");
  return opened;
}

}  // namespace

base::Result<bool> isServiceOnly(const std::string& path, PathKind kind) {
  struct stat info {};
  auto opened = openItself(path, kind, info);
  if (!opened) return base::fail(opened.error());
  return info.st_uid == 0 && info.st_gid == 0 && (info.st_mode & 07777) == serviceOnlyMode(kind);
}

base::Status restrictServiceOnly(const std::string& path, PathKind kind) {
  struct stat info {};
  auto opened = openItself(path, kind, info);
  if (!opened) return base::fail(opened.error());
  if (::fchown((*opened)->get(), 0, 0) != 0) return systemFailure(path, errno);
  if (::fchmod((*opened)->get(), serviceOnlyMode(kind)) != 0) return systemFailure(path, errno);
  return {};
}

}  // namespace ostrel::winservice
