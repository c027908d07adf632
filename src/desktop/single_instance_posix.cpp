#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "desktop/single_instance.h"

namespace ostrel::desktop {

namespace {

// An advisory lock on a file of the user's runtime folder; the kernel releases it when
// the descriptor closes, however the process ends.
class FileLock final : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}

 private:
  base::UniqueFd fd_;
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> claimSingleInstance(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Without a runtime folder, one of our own in /tmp, named for the user.
  std::string path = runtime != nullptr && *runtime == '/'
                         ? std::string(runtime) + "/" + name + ".lock"
                         : "/tmp/" + name + "-" + std::to_string(::getuid()) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail("open " + path + ": " + std::strerror(errno));
  base::UniqueFd owner(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return base::fail("lock " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<FileLock>(owner.release()));
}

}  // namespace ostrel::desktop
