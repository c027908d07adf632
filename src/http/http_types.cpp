/*
 * Header lookup, query parsing and header setting for the plain request and response values.
 */
#include "http/http_types.h"

#include "base/ascii.h"
#include "base/percent.h"

namespace ostrel::http {

namespace {

// Query decoding: "+" is a blank, %XX a byte; a bad escape is kept as written.
std::string decodeQueryPart(std::string_view s) {
  return *base::percentDecode(s, {.plusIsSpace = true, .keepBadEscapes = true});
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::equalFoldAscii(h.name, name)) return h.value;
  return "";
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  // Pairs split at "&" and empty pairs are skipped. Keys are decoded before an exact comparison,
  // so "a%62=1" matches "ab".
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = decodeQueryPart(part.substr(0, eq));
    // A key with no "=" gives an empty value, not nullopt: "?flag" gives flag as "".
    if (key == name) return eq == std::string_view::npos ? std::string() : decodeQueryPart(part.substr(eq + 1));
  }
  return std::nullopt;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    // Header names match in any letter case: setting a name again replaces its first entry instead
    // of adding one.
    if (base::equalFoldAscii(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace ostrel::http
