// The page at "/", the action cookie, and the 404 of every unlisted path.

#include <mutex>

#include "base/files.h"
#include "base/logger.h"
#include "http/responses.h"
#include "server/fallback_page.h"
#include "server/handlers.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// The page file, or the fallback page with one log line for each new reason why not. A
// page file is served to every client, so it must be one that only its owner controls:
// a link, or a file others may write, could put anyone's content on our page.
std::string pageContent(const std::string& path) {
  static std::mutex mu;
  static std::string lastRefusal;
  auto page = base::readPrivateFile(path);
  std::lock_guard lock(mu);
  if (page) {
    lastRefusal.clear();
    return std::move(*page);
  }
  std::string why = page.error().message();
  if (why != lastRefusal) {
    lastRefusal = why;
    base::logLine("dashboard page not served, using the built-in page: " + why);
  }
  return std::string(fallbackPage());
}

}  // namespace

std::string actionCookie(const std::string& token) {
  std::string value;
  for (unsigned char c : token)
    if (validCookieValueByte(c)) value += static_cast<char>(c);
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  return std::string("ostrel_action=") + value + "; Path=/; HttpOnly; SameSite=Strict";
}

void dashboardHandler(Server& s, const http::Request& req, http::Response& resp) {
  if (req.path != "/") return http::writePlainError(resp, 404, "404 page not found");
  // The token goes only to those who may use it: any local account can fetch the page.
  if (s.authorizeCaller(req, false)) resp.setHeader("Set-Cookie", actionCookie(s.token()));
  resp.status = 200;
  resp.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page holds the means to act: no other site may frame it, nor read it as another type.
  resp.setHeader("X-Frame-Options", "DENY");
  resp.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
  resp.setHeader("X-Content-Type-Options", "nosniff");
  resp.body = pageContent(s.config().uiPath);
}

}  // namespace ostrel::server
