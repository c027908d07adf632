/*
 * Renders a text as a double-quoted literal. Each step decodes one UTF-8 sequence with decodeRune.
 * Quote and backslash get a backslash, printable characters keep their original bytes, and the
 * rest become a named escape or hex. Printability comes from an ASCII rule plus a table of
 * inclusive code point ranges.
 */
#include "base/quote.h"

#include "base/strings.h"

namespace ostrel::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct Range {
  char32_t first, last;
};

// Characters beyond ASCII that would not show as themselves on a console: C1
// controls, spaces and line separators, format characters, private use and the
// noncharacters. Unassigned code points are not tracked; they pass through.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

// ASCII prints only from the blank to the tilde. The mask catches the last two code points of
// every plane: 0x1FFFE & 0xFFFE is 0xFFFE.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNonPrintable) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, char32_t value, int digits) {
  // Writes the most significant nibble first, zero-padded to digits: 0x7F with 2 digits gives
  // "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Rune rune = decodeRune(text);
    // A byte that starts no valid sequence is written alone, so 0xFF becomes \xff and decoding
    // resumes at the next byte.
    if (rune.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view bytes = text.substr(0, rune.width);
    text.remove_prefix(rune.width);
    char32_t r = rune.value;
    // Checked before printable, which would otherwise copy these two characters unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out += bytes;
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace ostrel::base
