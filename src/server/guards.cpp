/*
 * Checks requests to the engine's HTTP routes against the loopback host and port, the browser's
 * origin headers and a shared token, and wraps handlers so these checks run first. isExpectedHost
 * is the base test that the host, origin and cross-site checks share. requireAuth chains the
 * method, host, caller, token and origin checks, and the first check that fails writes the JSON
 * error and ends the request.
 */
#include "server/guards.h"

#include <boost/url.hpp>

#include "base/ascii.h"
#include "http/responses.h"
#include "server/caller_policy.h"
#include "server/config.h"

namespace ostrel::server {

bool isExpectedHost(std::string_view hostPort, std::string_view port) {
  auto split = base::splitHostPort(hostPort);
  // A value that base::splitHostPort cannot split, such as an empty Host header, is never ours.
  if (!split) return false;
  // The port is compared as text, so for port "8080" the value "localhost:08080" fails.
  return base::isLoopbackHost(split->host) && split->port == port;
}

bool isAddressedToUs(const http::Request& req, std::string_view port) {
  // An origin-form target has no authority, so only the Host header is checked; an absolute-form
  // target must name us in both places.
  return isExpectedHost(req.header("Host"), port) && (!req.authority || isExpectedHost(*req.authority, port));
}

bool isSameOrigin(const http::Request& req, bool allowMissing, std::string_view port) {
  // req.header gives "" both when the header is absent and when it is empty, so either case falls
  // through to Referer.
  std::string origin = req.header("Origin");
  if (origin.empty()) origin = req.header("Referer");
  if (origin.empty()) return allowMissing;
  auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return false;
  // Any scheme but http fails, https included, whatever the host.
  if (!base::equalFoldAscii(url->scheme(), "http")) return false;
  return isExpectedHost(url->encoded_host_and_port(), port);
}

bool isFromAnotherSite(const http::Request& req, std::string_view port) {
  std::string site = req.header("Sec-Fetch-Site");
  // A same-site verdict still counts as another site, since a site ignores the port and so takes
  // in other loopback ports.
  if (base::equalFoldAscii(site, "cross-site") || base::equalFoldAscii(site, "same-site")) return true;
  std::string origin = req.header("Origin");
  // With no Origin and no cross-site or same-site verdict, the request is not treated as coming
  // from another site.
  if (origin.empty()) return false;
  auto url = boost::urls::parse_uri(origin);
  // "null" (a sandboxed frame, a file) and every other origin's text fail here.
  if (!url || !base::equalFoldAscii(url->scheme(), "http") || !url->encoded_path().empty()) return true;
  return !isExpectedHost(url->encoded_host_and_port(), port);
}

bool isTopLevelPageNavigation(const http::Request& req) {
  if (req.method != "GET" || req.path != "/") return false;
  std::string dest = req.header("Sec-Fetch-Dest");
  // Only a navigation whose destination is a document or is unstated qualifies; a fetch, or a
  // frame load with destination "iframe", gives false.
  return base::equalFoldAscii(req.header("Sec-Fetch-Mode"), "navigate") &&
         (dest.empty() || base::equalFoldAscii(dest, "document"));
}

bool secureTokenEqual(std::string_view a, std::string_view b) {
  // Differing sizes return early, which reveals only the length and not where the bytes differ.
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Two empty strings match byte for byte but still give false, so an unset token never matches an
  // absent one.
  return acc == 0 && !a.empty();
}

std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& h : req.headers) {
    // Every Cookie header is searched in order, so when a name is set more than once the first
    // value wins.
    if (!base::equalFoldAscii(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      // Names are compared exactly and case-sensitively; a part without "=" is skipped.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of surrounding quotes is removed, so a quoted abc yields abc; a lone quote is
      // kept.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

http::Handler requireAuth(std::string token, std::string port, CallerCheck checkCaller, http::Handler inner) {
  http::Handler guarded;
  // The wrapper keeps the inner handler's blocks setting unchanged.
  guarded.blocks = inner.blocks;
  guarded.serve = [token = std::move(token), port = std::move(port), checkCaller = std::move(checkCaller),
                   inner = std::move(inner)](const http::Request& req, http::Response& resp) {
    if (req.method != "POST") return http::writeJsonError(resp, 405, "method not allowed");
    if (!isAddressedToUs(req, port))
      return http::writeJsonError(resp, 403, "request host does not match the local Ostrel service");
    // Before the token: the token is handed to every local account that opens the page,
    // so only the account behind the connection tells who is asking.
    auto caller = checkCaller(req);
    if (!caller) return http::writeJsonError(resp, 403, kCallerRefused);
    std::string presented = req.header(kTokenHeader);
    // A token in the header needs no Origin or Referer. A token from the cookie, which a browser
    // attaches on its own, passes only with a same-origin Origin or Referer.
    bool fromHeader = !presented.empty();
    if (!fromHeader) presented = cookieValue(req, kActionCookie);
    if (!secureTokenEqual(presented, token)) return http::writeJsonError(resp, 401, "missing or invalid action token");
    if (!isSameOrigin(req, fromHeader, port))
      return http::writeJsonError(resp, 403, "cross-origin requests are not allowed");
    // The incoming request is const, so a copy carries the caller, written as JSON, to the inner
    // handler.
    http::Request identified = req;
    base::JsonWriter data;
    writeCaller(data, *caller);
    identified.callerData = data.take();
    inner.serve(identified, resp);
  };
  return guarded;
}

}  // namespace ostrel::server
