#pragma once
// The operating system's own text for an error code, as the user's other tools show
// it: FormatMessageW for a Windows error code, strerror for an errno value.

#include <cstdint>
#include <string>

namespace ostrel::base {

std::string systemMessage(uint32_t code);

}  // namespace ostrel::base
