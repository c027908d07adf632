#include <cstdlib>

#include "desktop/user_data.h"

namespace ostrel::desktop {

base::Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative setting would make the folder depend on where the program started.
    if (*xdg != '/') return base::fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace ostrel::desktop
