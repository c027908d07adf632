/*
 * Linux answers to paths.h: the slash separator, a lower-case folder name, ProgramData or
 * /var/lib, the dashboard page, and the program's path read from /proc/self/exe.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "winservice/paths.h"

namespace ostrel::winservice {

char pathSeparator() { return '/'; }

std::string_view serviceFolderName() { return "ostrel"; }

std::string programDataFolder() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

std::string defaultPagePath() {
  const std::string folder = executableDir();
  const std::string beside = joinPath(folder, "ostrel-app.html");
  // Example: in /usr/bin with no page beside it, /usr/share/ostrel/ostrel-app.html is tried; if it
  // is missing too, the beside path is returned anyway.
  if (folder.ends_with("/bin") && ::access(beside.c_str(), F_OK) != 0) {
    const std::string shared = joinPath(parentDir(folder), "share/ostrel/ostrel-app.html");
    if (::access(shared.c_str(), F_OK) == 0) return shared;
  }
  return beside;
}

base::Result<std::string> executablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return base::fail("readlink /proc/self/exe: " + std::generic_category().message(errno));
    // readlink fills at most the buffer and adds no NUL, so a length equal to the size may be cut
    // short; the buffer doubles from 256 until the link fits.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ostrel::winservice
