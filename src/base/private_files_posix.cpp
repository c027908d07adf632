// The POSIX side: lstat and the permission bits decide, flock(2) holds.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/private_files.h"
#include "base/system_message.h"
#include "base/unique_fd.h"

namespace ostrel::base {
namespace {

// Builds "<op> <path>: <system text>", the form every system failure in this file takes.
Error systemError(const std::string& op, const std::string& path, int code) {
  return Error(op + " " + path + ": " + systemMessage(static_cast<uint32_t>(code)));
}

// c_str() would cut a path at an embedded NUL and name some other file, so such a path is refused
// as EINVAL before any call.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<bool> checkPrivateFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("stat", path, EINVAL));
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link is reported as one and not followed.
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing name means no file; any other lstat failure is an error.
    if (errno == ENOENT) return false;
    return fail(systemError("stat", path, errno));
  }
  if (S_ISLNK(info.st_mode)) return fail(Error(path + " is a symbolic link"));
  if (!S_ISREG(info.st_mode)) return fail(Error(path + " is not a regular file"));
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(Error(path + " may be written by other accounts"));
  return true;
}

Status checkPrivateFolder(const std::string& folder) {
  if (holdsNul(folder)) return fail(systemError("stat", folder, EINVAL));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail(systemError("stat", folder, errno));
  if (S_ISLNK(info.st_mode)) return fail(Error(folder + " is a symbolic link"));
  // A name that is not a folder gets the system's ENOTDIR text, in the "<folder>: ..." form.
  if (!S_ISDIR(info.st_mode)) return fail(systemError("stat", folder, ENOTDIR));
  return {};
}

struct ExclusiveLock::Handle {
  UniqueFd fd;
};

ExclusiveLock::ExclusiveLock() = default;
ExclusiveLock::ExclusiveLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ExclusiveLock::ExclusiveLock(ExclusiveLock&&) noexcept = default;
ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&&) noexcept = default;
ExclusiveLock::~ExclusiveLock() = default;

Result<ExclusiveLock> lockExclusively(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("open", path, EINVAL));
  int raw;
  do {
    // The open is retried when a signal interrupts it. O_NOFOLLOW makes it fail with ELOOP on a
    // link, and O_CREAT with 0600 makes a missing lock file owner-only.
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && errno == ELOOP) return fail(Error(path + " is a symbolic link"));
  if (raw < 0) return fail(systemError("open", path, errno));
  UniqueFd fd(raw);
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(lockHeldError(path));
    return fail(systemError("lock", path, errno));
  }
  // The descriptor moves into the Handle, and the lock lasts until that descriptor is closed.
  return ExclusiveLock(std::make_unique<ExclusiveLock::Handle>(ExclusiveLock::Handle{std::move(fd)}));
}

}  // namespace ostrel::base
