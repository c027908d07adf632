#pragma once
// The engine hands its action token out as a cookie; the proxy keeps it here, in
// memory only, and sends it back with every later request to the same host. The rules
// are the parts of RFC 6265 that a loopback client meets: host-only and domain
// cookies (without a public-suffix list), the default path, path matching, Max-Age and
// Expires, and Secure cookies kept for https alone.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Stores the cookies of the Set-Cookie values of one answer from host (no port) to a
  // request for requestPath. Values the rules refuse are dropped one by one.
  void setCookies(std::string_view host, std::string_view requestPath, const std::vector<std::string>& setCookies);
  // The Cookie header for a request to host and path: "a=1; b=2", longer paths first,
  // then older cookies first; empty when no cookie applies.
  std::string cookieHeader(std::string_view host, std::string_view path, bool https = false);

  // The clock, replaceable so expiry can be tested without waiting.
  void setClock(Clock::time_point (*now)()) { now_ = now; }

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    bool persistent = false;
    Clock::time_point expires;
    uint64_t created = 0;  // insertion order, kept when a cookie is replaced
  };

  void removeExpired(Clock::time_point now);

  std::mutex mu_;
  std::vector<Cookie> cookies_;
  uint64_t nextSerial_ = 0;
  Clock::time_point (*now_)() = &Clock::now;
};

}  // namespace ostrel::desktop
