/*
 * Fills the requested count of bytes from getrandom. It calls again after any short read and
 * retries a call interrupted by a signal; other failures return the errno text.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace ostrel::base {

Result<std::vector<uint8_t>> secureRandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace ostrel::base
