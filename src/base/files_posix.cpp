// The POSIX side: data is flushed with fsync, rename(2) swaps a target in one step,
// and the folder is flushed so that the new name itself survives a power cut.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/files.h"
#include "base/system_message.h"
#include "base/unique_fd.h"

namespace ostrel::base {
namespace {

// The size hint only saves copies; a file that claims to be huge must not make us
// allocate its size up front.
constexpr size_t kReserveLimit = size_t{64} << 20;

const Error kFileExists = Error::sentinel("file exists");

Error systemError(const std::string& op, const std::string& path, int code) {
  return Error(op + " " + path + ": " + systemMessage(static_cast<uint32_t>(code)));
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads what is left of an open file.
Result<std::string> readOpenFile(const UniqueFd& fd, const std::string& path, const struct stat& info) {
  std::string content;
  int code = 0;
  try {
    if (info.st_size > 0) content.reserve(std::min(static_cast<size_t>(info.st_size), kReserveLimit));
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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
  if (code != 0) return fail(systemError("read", path, code));
  return content;
}

// 0 or the errno of the failing fsync or close.
int syncPath(const std::string& path, int flags) {
  int fd = openRetrying(path, flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int code = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  return code;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("open", path, EINVAL));
  UniqueFd fd(openRetrying(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) info.st_size = 0;
  return readOpenFile(fd, path, info);
}

Result<std::string> readPrivateFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("open", path, EINVAL));
  // Non-blocking, so that a pipe put in its place cannot hold the open.
  UniqueFd fd(openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && errno == ELOOP) return fail(Error(path + " is a symbolic link"));
  if (!fd.valid()) return fail(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(systemError("open", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(Error(path + " is not a regular file"));
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(Error(path + " may be written by other accounts"));
  return readOpenFile(fd, path, info);
}

Result<PathKind> pathKind(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("stat", path, EINVAL));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return PathKind::missing;
    return fail(systemError("stat", path, errno));
  }
  return S_ISDIR(info.st_mode) ? PathKind::directory : PathKind::other;
}

Status makeFolder(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  const int code = errno;
  // Someone else may have made it meanwhile; that is as good as making it.
  if (code == EEXIST) {
    if (auto kind = pathKind(path); kind && *kind == PathKind::directory) return {};
  }
  return fail(systemError("mkdir", path, code));
}

Status makeFolders(const std::string& folder) {
  if (holdsNul(folder)) return fail(systemError("mkdir", folder, EINVAL));
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(systemError("mkdir", folder, ENOTDIR));
  }
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(trimmed.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    int code = errno;
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(systemError("mkdir", folder, code));
  }
  return {};
}

bool isFileExists(const Error& error) { return error.is(kFileExists); }

namespace {

// Creates, locks (when held), and writes the new file; the open descriptor on success.
Result<UniqueFd> createWritten(const std::string& path, std::string_view content, NewFileAccess access, bool held) {
  if (holdsNul(path)) return fail(systemError("open", path, EINVAL));
  UniqueFd fd(openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    int code = errno;
    if (code == EEXIST) return fail(Error::wrap(systemError("open", path, code).message(), kFileExists));
    return fail(systemError("open", path, code));
  }
  if (held) {
    // A remover may have taken the name for an abandoned file in the instant between
    // our open and our lock: the name is then no longer ours, and a fresh one is needed.
    struct stat opened {
    }, named{};
    bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked || ::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
      return fail(Error::wrap(systemError("open", path, EEXIST).message(), kFileExists));
    }
  }
  auto abandon = [&](const char* op, int code) {
    fd.reset();
    ::unlink(path.c_str());
    return fail(systemError(op, path, code));
  };
  // Created private and then given its mode, so the mode does not depend on the umask.
  if (::fchmod(fd.get(), access == NewFileAccess::ownerOnly ? 0600 : 0644) != 0) return abandon("chmod", errno);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write", errno);
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  return fd;
}

}  // namespace

Status writeNewFile(const std::string& path, std::string_view content, NewFileAccess access) {
  auto fd = createWritten(path, content, access, false);
  if (!fd) return fail(fd.error());
  if (::close(fd->release()) != 0 && errno != EINTR) {
    int code = errno;
    ::unlink(path.c_str());
    return fail(systemError("close", path, code));
  }
  return {};
}

// The lock is flock(2)'s: it belongs to the open file, so it follows the file through
// a rename and ends when the last descriptor of it closes, a killed process's included.
struct HeldFile::Handle {
  UniqueFd fd;
};

HeldFile::HeldFile() = default;
HeldFile::HeldFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

Result<HeldFile> writeHeldNewFile(const std::string& path, std::string_view content, NewFileAccess access) {
  auto fd = createWritten(path, content, access, true);
  if (!fd) return fail(fd.error());
  return HeldFile(std::make_unique<HeldFile::Handle>(HeldFile::Handle{std::move(*fd)}));
}

Result<bool> removeUnheldFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("remove", path, EINVAL));
  UniqueFd fd(openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return fail(systemError("open", path, errno));
  }
  struct stat opened {
  }, named{};
  if (::fstat(fd.get(), &opened) != 0) return fail(systemError("stat", path, errno));
  if (!S_ISREG(opened.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return fail(systemError("lock", path, errno));
  }
  // Only the file we locked: another may have taken the name since we opened it.
  if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(systemError("remove", path, errno));
  }
  return true;
}

Status replaceFile(const std::string& source, const std::string& target) {
  if (holdsNul(source) || holdsNul(target)) return fail(systemMessage(EINVAL));
  if (int code = syncPath(source, 0); code != 0) return fail(systemError("sync", source, code));
  if (::rename(source.c_str(), target.c_str()) != 0) return fail(systemError("rename " + source, target, errno));
  // Without this the rename may still be lost, and the old name come back, after a
  // power cut. File systems that cannot sync a folder say EINVAL; the swap is done.
  std::string folder = folderOf(target);
  if (int code = syncPath(folder, O_DIRECTORY); code != 0 && code != EINVAL) {
    return fail(systemError("sync", folder, code));
  }
  return {};
}

void removeFileQuietly(const std::string& path) {
  if (!holdsNul(path)) ::unlink(path.c_str());
}

}  // namespace ostrel::base
