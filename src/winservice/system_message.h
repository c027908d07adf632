#pragma once
// The system's own message text for a Windows error code, as the user's other tools
// show it ("Access is denied."). Windows only.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrel::winservice {

std::string systemMessage(uint32_t code);
base::Error systemError(uint32_t code);

}  // namespace ostrel::winservice
