#pragma once
// The guard of every state-changing route: POST only, our own Host, our token (header,
// or cookie with a same-origin check), in that order.

#include <string>
#include <string_view>

#include "base/error.h"
#include "collector/caller.h"
#include "http/http_types.h"

namespace ostrel::server {

// host:port naming this engine: localhost or a loopback literal, and exactly our port text.
bool isExpectedHost(std::string_view hostPort, std::string_view port);
// The request names this engine: its Host field does, and so does the authority of an
// absolute-form target, which stands in the Host's place; neither may name another host.
bool isAddressedToUs(const http::Request& req, std::string_view port);
// The Origin (or else Referer) is http:// on an expected host; a request with neither
// passes only when allowMissing.
bool isSameOrigin(const http::Request& req, bool allowMissing, std::string_view port);
// Sent by another site: the browser says so (Sec-Fetch-Site cross-site or same-site),
// or the Origin is not this engine's own. Requests without these headers (programs,
// the desktop program's proxy) and our own page's requests are not.
bool isFromAnotherSite(const http::Request& req, std::string_view port);
// The browser opening the page at "/" in a tab of its own: the one request another
// site may cause, since it shows the page rather than handing its content over.
bool isTopLevelPageNavigation(const http::Request& req);
// Compares every byte, so the time taken does not tell where a guess went wrong.
bool secureTokenEqual(std::string_view a, std::string_view b);
// The first cookie of that name in the Cookie headers, quotes removed; empty when absent.
std::string cookieValue(const http::Request& req, std::string_view name);

// Finds who sent a request and says whether they may change the machine: the caller,
// or why not.
using CallerCheck = std::function<base::Result<collector::Caller>(const http::Request&)>;

// Method, Host, caller, token, origin, in that order; the inner handler sees the
// request with its caller filled in.
http::Handler requireAuth(std::string token, std::string port, CallerCheck checkCaller, http::Handler inner);

inline constexpr const char* kTokenHeader = "X-Ostrel-Token";
inline constexpr const char* kActionCookie = "ostrel_action";
inline constexpr const char* kCallerRefused = "caller is not allowed to change this machine";

}  // namespace ostrel::server
