#pragma once
// Percent-decoding of URL parts. Where the decoded text is used decides what a bad
// escape ("%zz", a "%" near the end) means, so that is the caller's choice: a router
// rejects such a path, a query reader may keep the text as written.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

struct PercentDecoding {
  bool plusIsSpace = false;     // form and query encoding: "+" stands for a blank
  bool keepBadEscapes = false;  // copy a bad escape as written instead of failing
  // Bytes whose escapes stay escaped, in upper-case hex: in a path, "/" for an escaped
  // slash that is data within a segment rather than a separator, and "%" so that every
  // "%" left in the result still starts an escape.
  std::string_view keepEscaped = {};
};

// %XX (either case) becomes the byte unless kept escaped; nullopt on a bad escape unless kept.
std::optional<std::string> percentDecode(std::string_view text, PercentDecoding how = {});

}  // namespace ostrel::base
