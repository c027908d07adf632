#include <string.h>

#include "base/system_message.h"

namespace ostrel::base {

std::string systemMessage(uint32_t code) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

}  // namespace ostrel::base
