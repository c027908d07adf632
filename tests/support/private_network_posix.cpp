/*
 * Gives a thread a network namespace of its own with the loopback interface up; inPrivateNetwork
 * runs a body on a thread made for that.
 */
#include "support/private_network_posix.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"

namespace ostrel::testing {

std::optional<std::string> enterPrivateNetwork() {
  // unshare moves only the calling thread, which is why inPrivateNetwork uses a thread of its own.
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  base::UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (control.get() < 0 || ioctl(control.get(), SIOCGIFFLAGS, &request) != 0)
    return std::string("lo: ") + std::strerror(errno);
  // Loopback starts down in a new namespace. The flags are read and then written back with IFF_UP
  // added, so the others keep their values.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return std::string("lo up: ") + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> inPrivateNetwork(const std::function<void()>& body) {
  std::optional<std::string> failed;
  // Captures by reference; the join below keeps failed and body alive for the whole run.
  std::thread worker([&] {
    failed = enterPrivateNetwork();
    if (!failed) body();
  });
  worker.join();
  return failed;
}

}  // namespace ostrel::testing
