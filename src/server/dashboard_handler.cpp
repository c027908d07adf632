// The page at "/", the action cookie, and the 404 of every unlisted path.

#include "base/read_file.h"
#include "server/fallback_page.h"
#include "server/handlers.h"
#include "server/responses.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

}  // namespace

std::string actionCookie(const std::string& token) {
  std::string value;
  for (unsigned char c : token)
    if (validCookieValueByte(c)) value += static_cast<char>(c);
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  return std::string("ostrel_action=") + value + "; Path=/; HttpOnly; SameSite=Strict";
}

void dashboardHandler(Server& s, const Request& req, Response& resp) {
  if (req.path != "/") return writePlainError(resp, 404, "404 page not found");
  resp.setHeader("Set-Cookie", actionCookie(s.token()));
  resp.status = 200;
  resp.setHeader("Content-Type", "text/html; charset=utf-8");
  if (auto page = base::readFile(s.config().UIPath)) {
    resp.body = std::move(*page);
  } else {
    resp.body = std::string(fallbackPage());
  }
}

}  // namespace ostrel::server
