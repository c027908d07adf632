// The POSIX side: O_APPEND, and ftruncate back to the known length after a short or
// failed write.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/append_file.h"
#include "base/system_message.h"
#include "base/unique_fd.h"

namespace ostrel::base {

// The descriptor sits behind the header's forward-declared Handle, so the header needs no POSIX
// types; a null handle_ means closed.
struct AppendFile::Handle {
  UniqueFd fd;
};

AppendFile::AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

namespace {
Error systemError(const std::string& op, const std::string& path, int code) {
  return Error(op + " " + path + ": " + systemMessage(static_cast<uint32_t>(code)));
}
}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path) {
  // A NUL would cut the path short at the system call, so such a name fails with EINVAL before
  // open is tried.
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, EINVAL));
  int fd;
  do {
    // O_APPEND makes the kernel put each write at the current end; O_CLOEXEC keeps the descriptor
    // from child processes. Only EINTR is retried.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(systemError("open", path, errno));
  AppendFile file;
  file.handle_ = std::make_unique<Handle>(Handle{UniqueFd(fd)});
  file.path_ = path;
  struct stat info {};
  // size_ starts at the file's existing length, the point a failed append cuts back to; if fstat
  // fails it stays 0.
  if (::fstat(fd, &info) == 0) file.size_ = info.st_size;
  return file;
}

Status AppendFile::append(std::string_view bytes) {
  if (!handle_) return fail(Error("write " + path_ + ": the file is closed"));
  size_t done = 0;
  // Loops over short writes until every byte is out, resuming from done.
  while (done < bytes.size()) {
    ssize_t n = ::write(handle_->fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as ENOSPC.
      int code = n < 0 ? errno : ENOSPC;
      // What did reach the file goes again, so the file ends at a whole line.
      if (done > 0) (void)::ftruncate(handle_->fd.get(), size_);
      return fail(systemError("write", path_, code));
    }
    done += static_cast<size_t>(n);
  }
  // size_ grows only after the whole append succeeded, so it keeps marking the end of the last
  // complete write.
  size_ += static_cast<int64_t>(bytes.size());
  return {};
}

void AppendFile::close() { handle_.reset(); }

}  // namespace ostrel::base
