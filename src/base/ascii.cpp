/*
 * Builds on the constexpr byte mappers: bytes outside the ASCII letters pass through unchanged,
 * and equalFoldAscii rejects unequal lengths before comparing lowered bytes.
 */
#include "base/ascii.h"

namespace ostrel::base {

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperAscii(c);
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

}  // namespace ostrel::base
