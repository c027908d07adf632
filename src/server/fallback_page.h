#pragma once
// The page the engine serves at "/" when its page file cannot be read: one small,
// self-contained document that shows the latest snapshot, so a missing or broken
// install still leaves a working console.

#include <string_view>

namespace ostrel::server {

// The whole HTML document, UTF-8, with no external resources.
std::string_view fallbackPage();

}  // namespace ostrel::server
