#pragma once
// What the front reads from a request's target and Host fields before any handler sees
// the request: the path decoded, the query as sent and an absolute-form target's
// authority, or the refusal the client gets instead. A pure step, so that every rule
// here can be tried on its own, by tables of cases and by a fuzzer, without a server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace ostrel::http {

struct RequestTarget {
  std::string path;      // as Request::path says
  std::string rawQuery;  // as sent, without the "?"
  std::optional<std::string> authority;
  bool operator==(const RequestTarget&) const = default;
};

// Answered as the plain text "<status> <reason>" and the connection closed.
struct Refusal {
  int status;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

// The target as the request line gave it and the header fields as sent.
std::expected<RequestTarget, Refusal> readRequestTarget(std::string_view target,
                                                        const std::vector<HeaderField>& headers);

}  // namespace ostrel::http
