#pragma once
// Small text helpers shared by the engine's readers and validators.

#include <string>
#include <string_view>

namespace ostrel::base {

// One decoded UTF-8 sequence at the start of a text: its code point and width; width 0
// when the first byte starts no valid sequence (overlong forms, surrogates and values
// past U+10FFFF included), with U+FFFD as the value.
struct Rune {
  char32_t value;
  size_t width;
};
Rune decodeRune(std::string_view s);

// The query-flag reading of the API: "true" and "yes" in any letter case, and "1".
// Everything else, the empty text included, is false.
bool parseBool(std::string_view text);

// Removes leading and trailing white space in the Unicode sense (blank, tab, line
// breaks, no-break space, the U+2000 spaces, ideographic space, …), so a path of
// no-break spaces pasted from a document counts as blank too.
std::string_view trimSpace(std::string_view text);

// The text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD,
// one replacement per bad byte. Valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);

// The text with &, <, >, " and ' written as character references, safe inside an
// HTML element or a quoted attribute.
std::string escapeHtml(std::string_view text);

}  // namespace ostrel::base
