#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/browser.h"

extern char** environ;

namespace ostrel::desktop {

base::Status openInBrowser(const std::string& url) {
  // xdg-open hands the address to the desktop's browser and may or may not wait for
  // it, so it is reaped on a thread of its own and never waited for here.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return base::fail("open " + url + " in the browser: " + program + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ostrel::desktop
