#pragma once
// The guard of every state-changing route: POST only, our own Host, our token (header,
// or cookie with a same-origin check), in that order.

#include <string>
#include <string_view>

#include "server/http_types.h"

namespace ostrel::server {

// host:port naming this engine: localhost or a loopback literal, and exactly our port text.
bool isExpectedHost(std::string_view hostPort, std::string_view port);
// The Origin (or else Referer) is http:// on an expected host; a request with neither
// passes only when allowMissing.
bool isSameOrigin(const Request& req, bool allowMissing, std::string_view port);
// Compares every byte, so the time taken does not tell where a guess went wrong.
bool secureTokenEqual(std::string_view a, std::string_view b);
// The first cookie of that name in the Cookie headers, quotes removed; empty when absent.
std::string cookieValue(const Request& req, std::string_view name);

Handler requireAuth(std::string token, std::string port, Handler inner);

inline constexpr const char* kTokenHeader = "X-Ostrel-Token";
inline constexpr const char* kActionCookie = "ostrel_action";

}  // namespace ostrel::server
