#pragma once
// Where the web view keeps its data: the user's configuration folder, "Ostrel",
// "WebView2". The program does not create it; the web view does when it first needs it.

#include <string>

#include "base/error.h"

namespace ostrel::desktop {

// The platform's per-user configuration folder (the roaming application data folder
// on Windows; $XDG_CONFIG_HOME, else ~/.config, here).
base::Result<std::string> userConfigDir();

// Empty when the configuration folder cannot be determined: the web view then keeps
// its data in its own default place.
std::string webviewUserDataPath();

}  // namespace ostrel::desktop
