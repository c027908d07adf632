/*
 * The NO_COLOR rule: an empty value counts as unset.
 */
#include "base/terminal.h"

namespace ostrel::base {

bool colourWanted(bool isTerminal, const char* noColour) {
  return isTerminal && (noColour == nullptr || noColour[0] == '\0');
}

}  // namespace ostrel::base
