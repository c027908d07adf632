/*
 * Helpers for the page requests the shell hands over: header and query lookup, content types by
 * file extension, and checks that a request, a navigation or a download belongs to the page's
 * origin. The origin checks share one rule: the origin, then "/".
 */
#include "desktop/shell.h"

#include "base/ascii.h"
#include "base/percent.h"
#include "base/strings.h"

namespace ostrel::desktop {

namespace {

// Query decoding: "+" is a blank and %XX a byte; a malformed escape spoils the pair.
std::optional<std::string> unescapeQuery(std::string_view s) { return base::percentDecode(s, {.plusIsSpace = true}); }

}  // namespace

std::string PageRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::equalFoldAscii(h.name, name)) return h.value;
  return {};
}

std::optional<std::string> PageRequest::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs and pairs holding ';' are skipped, not decoded.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A pair without "=" yields an empty value, so "?flag" gives "" rather than nullopt. A pair
    // whose key or value has a malformed escape is passed over and the search goes on, so
    // "x=%zz&x=2" gives "2".
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value && *key == name) return value;
  }
  return std::nullopt;
}

std::string_view contentTypeForPath(std::string_view path) {
  auto endsWith = [&](std::string_view ext) {
    // The suffix is compared without letter case, so "/INDEX.HTML" is served as HTML.
    return path.size() >= ext.size() && base::equalFoldAscii(path.substr(path.size() - ext.size()), ext);
  };
  if (endsWith(".html") || endsWith(".htm")) return "text/html; charset=utf-8";
  if (endsWith(".js") || endsWith(".mjs")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".json")) return "application/json";
  if (endsWith(".svg")) return "image/svg+xml";
  if (endsWith(".png")) return "image/png";
  if (endsWith(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

bool isOwnPageRequest(const std::vector<PageHeader>& headers) {
  for (const auto& h : headers) {
    // Origin must match exactly, with no path.
    if (base::equalFoldAscii(h.name, "Origin") && h.value != kPageOrigin) return false;
    if (base::equalFoldAscii(h.name, "Referer")) {
      std::string_view v = h.value;
      if (!v.starts_with(kPageOrigin) || v.size() == kPageOrigin.size() || v[kPageOrigin.size()] != '/') return false;
    }
  }
  return true;
}

namespace {

bool isOnPageOrigin(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

}  // namespace

bool isOwnPageAddress(std::string_view uri) {
  return uri == "about:blank" || uri == "about:srcdoc" || isOnPageOrigin(uri);
}

bool isOwnPageDownload(std::string_view uri) {
  // A blob's address is "blob:" and the origin that made it; the empty documents that
  // inherit the page's origin make blobs under that origin, never "blob:about:…".
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && isOnPageOrigin(uri.substr(kBlob.size()));
}

}  // namespace ostrel::desktop
