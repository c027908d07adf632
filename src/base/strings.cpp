/*
 * UTF-8 helpers built on decodeRune, which reads one sequence from the front of a text and reports
 * width 0 for a byte that starts none. Trimming and repair walk a text by the widths it returns.
 * Trimming the end works backwards by trying each possible sequence length.
 */
#include "base/strings.h"

#include "base/ascii.h"

namespace ostrel::base {
namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the white-space character ending s, or 0 when s does not end in one.
size_t trailingSpaceWidth(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes: try each possible start.
  for (size_t width = 1; width <= 4 && width <= s.size(); ++width) {
    Rune r = decodeRune(s.substr(s.size() - width));
    // The first width whose decode consumes exactly the suffix wins. For a trailing no-break space
    // C2 A0, width 1 decodes A0 as invalid and width 2 gives U+00A0.
    if (r.width == width) return isUnicodeSpace(r.value) ? width : 0;
  }
  return 0;
}

}  // namespace

Rune decodeRune(std::string_view s) {
  // s must not be empty, because byte(0) is read unchecked.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes from 0xC2 up exclude overlong two-byte forms. The checks below reject overlong
  // three- and four-byte forms, surrogates and values past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) {
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(1) && continuation(2)) {
    char32_t r = (b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
    char32_t r = (b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 0};
}

bool parseBool(std::string_view text) {
  return text == "1" || equalFoldAscii(text, "true") || equalFoldAscii(text, "yes");
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    Rune r = decodeRune(text);
    // An invalid byte stops the leading trim, just as a non-space does.
    if (r.width == 0 || !isUnicodeSpace(r.value)) break;
    text.remove_prefix(r.width);
  }
  while (size_t width = trailingSpaceWidth(text)) text.remove_suffix(width);
  return text;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decodeRune(text);
    if (r.width == 0) {
      // The UTF-8 encoding of U+FFFD, written once per bad byte.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, r.width));
      text.remove_prefix(r.width);
    }
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte is enough, since no byte of a multi-byte UTF-8 sequence equals one of
  // these ASCII characters.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ostrel::base
