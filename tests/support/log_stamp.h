#pragma once
// The shape of the logger's stamp, "YYYY/MM/DD hh:mm:ss ", checked without std::regex
// (whose compiler trips GCC 12's uninitialised-use warning in sanitizer builds).

#include <cctype>
#include <string_view>

namespace ostrel::testing {

// Whether text begins with a stamp and the blank after it.
inline bool startsWithLogStamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The text after the stamp of a stamped line; empty when it has none.
inline std::string_view afterLogStamp(std::string_view text) {
  return startsWithLogStamp(text) ? text.substr(20) : std::string_view();
}

}  // namespace ostrel::testing
