// The proxy's cookie jar: per host, by path, with expiry.

#include "desktop/cookie_jar.h"

#include <gtest/gtest.h>

using ostrel::desktop::CookieJar;

namespace {

// A fixed instant that every jar in this file reads through clock(); it is a global, so the
// forward step in MaxAgeRunsOut also changes "now" for any test that runs after it.
CookieJar::Clock::time_point fakeNow = CookieJar::Clock::time_point(std::chrono::hours(24 * 365 * 56));
CookieJar::Clock::time_point clock() { return fakeNow; }

// Each case stores Set-Cookie lines as if the response came from host at path, then asks which
// Cookie header a request to toHost at toPath would carry; an empty expect means the header value
// is empty.
TEST(CookieJar, WhatIsSentBack) {
  struct Case {
    std::string name;
    std::string host, path;
    std::vector<std::string> setCookies;
    std::string toHost, toPath;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"the engine's action cookie",
       "127.0.0.1",
       "/",
       {"ostrel_action=abc; Path=/; HttpOnly; SameSite=Strict"},
       "127.0.0.1",
       "/api/baseline",
       "ostrel_action=abc"},
      {"another host gets nothing", "127.0.0.1", "/", {"a=1; Path=/"}, "localhost", "/", ""},
      {"an IP host refuses a foreign domain", "127.0.0.1", "/", {"a=1; Domain=example.com"}, "127.0.0.1", "/", ""},
      {"an IP host takes its own domain", "127.0.0.1", "/", {"a=1; Domain=127.0.0.1"}, "127.0.0.1", "/", "a=1"},
      {"a domain cookie reaches subdomains",
       "www.example.com",
       "/",
       {"a=1; Domain=.example.com"},
       "api.example.com",
       "/",
       "a=1"},
      {"a host-only cookie does not", "www.example.com", "/", {"a=1"}, "api.example.com", "/", ""},
      {"default path is the request's folder", "h", "/api/x", {"a=1"}, "h", "/api/y", "a=1"},
      {"default path excludes others", "h", "/api/x", {"a=1"}, "h", "/other", ""},
      {"path prefix needs a boundary", "h", "/", {"a=1; Path=/api"}, "h", "/apix", ""},
      {"path below matches", "h", "/", {"a=1; Path=/api"}, "h", "/api/x", "a=1"},
      {"longer paths first", "h", "/", {"a=1; Path=/", "b=2; Path=/api"}, "h", "/api/x", "b=2; a=1"},
      {"a later value replaces", "h", "/", {"a=1", "a=2"}, "h", "/", "a=2"},
      {"max-age zero deletes", "h", "/", {"a=1", "a=1; Max-Age=0"}, "h", "/", ""},
      {"an expiry in the past deletes", "h", "/", {"a=1", "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, "h", "/", ""},
      {"an expiry in the future keeps", "h", "/", {"a=1; Expires=Fri, 01-Jan-2100 00:00:00 GMT"}, "h", "/", "a=1"},
      {"secure cookies stay off plain http", "h", "/", {"a=1; Secure"}, "h", "/", ""},
      {"quotes are removed", "h", "/", {"a=\"x y\""}, "h", "/", "a=x y"},
      {"invalid names and values are dropped", "h", "/", {"=1", "a b=1", "c=\"q\\\"", "ok=1"}, "h", "/", "ok=1"},
      {"host case does not matter", "LocalHost", "/", {"a=1"}, "localhost", "/", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh jar for each case, so cookies set in one case never reach the next; SCOPED_TRACE
    // names the case that failed.
    CookieJar jar;
    jar.setClock(&clock);
    jar.setCookies(c.host, c.path, c.setCookies);
    // cookieHeader takes no scheme, and the Secure case expects its cookie to be withheld from
    // these requests.
    EXPECT_EQ(jar.cookieHeader(c.toHost, c.toPath), c.expect);
  }
}

// Max-Age is counted from the jar's clock at setCookies. After 60 s plus one, a is gone, while b,
// which has no expiry, stays. When paths are equal, the header keeps the order the cookies were
// set.
TEST(CookieJar, MaxAgeRunsOut) {
  CookieJar jar;
  jar.setClock(&clock);
  jar.setCookies("h", "/", {"a=1; Max-Age=60", "b=2"});
  EXPECT_EQ(jar.cookieHeader("h", "/"), "a=1; b=2");
  // 61 s is past a's 60 s lifetime; fakeNow keeps this new value afterwards.
  fakeNow += std::chrono::seconds(61);
  EXPECT_EQ(jar.cookieHeader("h", "/"), "b=2");
}

}  // namespace
