#pragma once
// Handing an address to the user's default browser, the way the desktop shows the
// engine's own dashboard where it has no web view of its own.

#include <string>

#include "base/error.h"

namespace ostrel::desktop {

// Asks the system to open url (an http:// address) in the default browser and returns
// without waiting for the browser.
base::Status openInBrowser(const std::string& url);

}  // namespace ostrel::desktop
