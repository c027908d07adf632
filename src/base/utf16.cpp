/*
 * Converts between UTF-16 code units and UTF-8 by hand, one code point at a time. toUtf8 joins
 * each high surrogate to the low one after it and turns any unpaired surrogate into U+FFFD.
 * decodeUtf8 reads one UTF-8 sequence, using the exact byte ranges each lead byte allows, and
 * fromUtf8 writes each code point it returns as one unit or as a surrogate pair. The same two
 * templates serve char16_t strings and, where wchar_t is 16 bits, wide strings.
 */
#include "base/utf16.h"

#include <cstdint>

namespace ostrel::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <class Unit>
std::string toUtf8(const Unit* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Going through char16_t makes a wchar_t unit and a char16_t unit read as the same 16-bit
    // value.
    const char32_t u = static_cast<char16_t>(units[i]);
    if (u < 0xD800 || u > 0xDFFF) {
      appendUtf8(out, u);
    } else if (u <= 0xDBFF && i + 1 < count) {
      const char32_t low = static_cast<char16_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
      } else {
        // The unit after an unpaired high surrogate is not skipped, so the next round converts it
        // on its own.
        appendUtf8(out, kReplacement);
      }
    } else {
      // A lone low surrogate, or a high one as the last unit.
      appendUtf8(out, kReplacement);
    }
  }
  return out;
}

// Decodes one code point starting at text[i], advancing i past it. An invalid sequence
// consumes its maximal subpart: the lead byte and the continuation bytes that could
// still have belonged to a valid sequence.
char32_t decodeUtf8(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;

  size_t more;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 and above cannot start a sequence: each costs one byte and one
    // U+FFFD.
    return kReplacement;
  }
  for (size_t k = 0; k < more; ++k) {
    if (i >= text.size()) return kReplacement;
    const uint8_t b = byte(i);
    // A failing byte is not consumed, so the next call starts from it: E2 41 gives U+FFFD and then
    // 'A'.
    if (b < lo || b > hi) return kReplacement;
    // Only the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

template <class String>
String fromUtf8(std::string_view text) {
  using Unit = typename String::value_type;
  String out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = decodeUtf8(text, i);
    // Above U+FFFF the code point becomes a pair: U+1F600 gives 0xD800 + 0x3D and 0xDC00 + 0x200.
    if (cp < 0x10000) {
      out.push_back(static_cast<Unit>(cp));
    } else {
      out.push_back(static_cast<Unit>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

}  // namespace

std::string utf8FromUtf16(std::u16string_view units) { return toUtf8(units.data(), units.size()); }

std::u16string utf16FromUtf8(std::string_view text) { return fromUtf8<std::u16string>(text); }

#if WCHAR_MAX == 0xFFFF
std::string utf8FromWide(std::wstring_view units) { return toUtf8(units.data(), units.size()); }

std::wstring wideFromUtf8(std::string_view text) { return fromUtf8<std::wstring>(text); }
#endif

}  // namespace ostrel::base
