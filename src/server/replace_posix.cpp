// The POSIX side of the baseline's file operations: the data is flushed with fsync,
// rename(2) swaps the target in one step, and the folder is flushed so that the new
// name itself survives a power cut.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_message.h"
#include "server/replace_file.h"

namespace ostrel::server {

namespace {

const base::Error kFileExists = base::Error::sentinel("file exists");

base::Error systemError(const std::string& op, const std::string& path, int code) {
  return base::Error(op + " " + path + ": " + base::systemMessage(static_cast<uint32_t>(code)));
}

// A NUL would end the name early in every system call and silently name another file.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0 or the errno of the failing fsync or close.
int syncPath(const std::string& path, int flags) {
  int fd = openRetrying(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int code = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  return code;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Status makeFolders(const std::string& folder) {
  if (holdsNul(folder)) return base::fail(systemError("mkdir", folder, EINVAL));
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return base::fail(systemError("mkdir", folder, ENOTDIR));
  }
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(trimmed.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile; that is as good as making it.
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return base::fail(systemError("mkdir", folder, code));
  }
  return {};
}

bool isFileExists(const base::Error& error) { return error.is(kFileExists); }

base::Status writeNewFileDurably(const std::string& path, std::string_view content) {
  if (holdsNul(path)) return base::fail(systemError("open", path, EINVAL));
  int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    if (code == EEXIST) return base::fail(base::Error::wrap(systemError("open", path, code).message(), kFileExists));
    return base::fail(systemError("open", path, code));
  }
  auto abandon = [&](const char* op, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return base::fail(systemError(op, path, code));
  };
  // Created private and then opened up, so the mode does not depend on the umask.
  if (::fchmod(fd, 0644) != 0) return abandon("chmod", errno);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write", errno);
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return abandon("close", errno);
  return {};
}

base::Status replaceFile(const std::string& source, const std::string& target) {
  if (holdsNul(source) || holdsNul(target)) return base::fail(base::systemMessage(EINVAL));
  auto fail = [](const base::Error& cause) { return base::failWrapped("replace baseline", cause); };
  if (int code = syncPath(source, 0); code != 0) return fail(systemError("sync", source, code));
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return fail(systemError("rename " + source, target, errno));
  }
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

}  // namespace ostrel::server
