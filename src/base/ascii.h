#pragma once
// ASCII-only text helpers. Protocol words, header names, state names and hex digits are
// ASCII by definition, and folding them must not depend on the process's locale (a
// Turkish locale upper-cases "i" to "İ"), so nothing here looks at bytes above 0x7F.

#include <string>
#include <string_view>

namespace ostrel::base {

constexpr char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toUpperAscii(std::string_view text);
std::string toLowerAscii(std::string_view text);

// Equal under ASCII letter-case folding only; other bytes must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b);

// The value of one hex digit in either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ostrel::base
