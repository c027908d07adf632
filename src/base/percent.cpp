/*
 * Decodes percent escapes in one pass. The options decide whether "+" means a blank, what a bad
 * escape does, and which decoded bytes are escaped again.
 */
#include "base/percent.h"

#include "base/ascii.h"

namespace ostrel::base {

std::optional<std::string> percentDecode(std::string_view text, PercentDecoding how) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && how.plusIsSpace) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both hex characters must exist after "%": "%4" at the end of the text counts as a bad
    // escape.
    int high = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      // With keepBadEscapes only the "%" is copied, and the characters after it are read as
      // ordinary text.
      if (!how.keepBadEscapes) return std::nullopt;
      out += c;
      continue;
    }
    const char byte = static_cast<char>(high * 16 + low);
    if (how.keepEscaped.find(byte) != std::string_view::npos) {
      // Kept escapes are rewritten in upper-case hex, so "%2f" comes out as "%2F".
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[high];
      out += kHex[low];
    } else {
      out += byte;
    }
    i += 2;
  }
  return out;
}

}  // namespace ostrel::base
