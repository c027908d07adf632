#include "base/ascii.h"

namespace ostrel::base {

std::string toUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperASCII(c);
  return out;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

}  // namespace ostrel::base
