#include "http/request_target.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/percent.h"

namespace ostrel::http {

namespace {

struct TargetParts {
  std::string_view path;
  std::string_view query;
  std::optional<std::string_view> authority;
};

// Splits a request target into path and query; an absolute-form target gives its
// authority too, and keeps its path.
std::optional<TargetParts> splitTarget(std::string_view target) {
  TargetParts parts;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t hostStart = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", hostStart);
    parts.authority = target.substr(hostStart, slash - hostStart);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) {
      parts.path = "/";
      parts.query = target.substr(1);
      return parts;
    }
  }
  if (!target.starts_with("/")) return std::nullopt;
  size_t q = target.find('?');
  parts.path = target.substr(0, q);
  parts.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return parts;
}

// Bytes no path of ours holds, and that would change what a redirect built from the
// path means: line breaks end a header, a backslash is a slash to browsers.
bool unsafePathByte(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

}  // namespace

std::expected<RequestTarget, Refusal> readRequestTarget(std::string_view target,
                                                        const std::vector<HeaderField>& headers) {
  const std::unexpected<Refusal> badRequest(Refusal{400, "Bad Request"});
  auto parts = splitTarget(target);
  if (!parts) return badRequest;
  // More than one Host field leaves open which host is meant (RFC 9112, 3.2).
  auto hostFields = std::count_if(headers.begin(), headers.end(),
                                  [](const HeaderField& h) { return base::equalFoldAscii(h.name, "Host"); });
  if (hostFields > 1) return badRequest;
  // A malformed escape is refused. An escaped slash is data within a segment, not a
  // separator (RFC 3986), so it stays escaped and no route can match through it.
  auto decoded = base::percentDecode(parts->path, {.keepEscaped = "/%"});
  if (!decoded || std::any_of(decoded->begin(), decoded->end(),
                              [](char c) { return unsafePathByte(static_cast<unsigned char>(c)); }))
    return badRequest;
  RequestTarget out{std::move(*decoded), std::string(parts->query), std::nullopt};
  if (parts->authority) out.authority = std::string(*parts->authority);
  return out;
}

}  // namespace ostrel::http
