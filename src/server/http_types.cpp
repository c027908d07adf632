/*
 * Reads header and query values of an HTTP request and sets response headers, matching names with
 * an ASCII-only case fold.
 */
#include "server/http_types.h"

namespace ostrel::server {

namespace {

// Only A to Z are lowered; bytes above 127 compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a blank, %XX a byte; a bad escape is kept as written.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return h.value;
  return "";
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", are skipped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = decodeQueryPart(part.substr(0, eq));
    // The key is decoded before matching, so "a%62=1" answers "ab". A key such as "flag" with no
    // "=" gives "", while a key that is absent gives nullopt.
    if (key == name) return eq == std::string_view::npos ? std::string() : decodeQueryPart(part.substr(eq + 1));
  }
  return std::nullopt;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    // An existing header keeps its spelling and takes the new value; any later duplicates are left
    // untouched.
    if (equalFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace ostrel::server
