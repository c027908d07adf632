/*
 * Gives WebView2's data folder inside the user config folder's Ostrel folder; empty when that
 * folder is unknown.
 */
#include "desktop/user_data.h"

#include "winservice/paths.h"

namespace ostrel::desktop {

std::string webviewUserDataPath() {
  auto dir = userConfigDir();
  if (!dir || dir->empty()) return {};
  return winservice::joinPath(winservice::joinPath(*dir, "Ostrel"), "WebView2");
}

}  // namespace ostrel::desktop
