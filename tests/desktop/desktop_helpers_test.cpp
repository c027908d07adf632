// Small pieces of the desktop program, each a table of cases.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "desktop/http_client.h"
#include "desktop/proxy.h"
#include "desktop/shell.h"
#include "desktop/user_data.h"

using namespace ostrel::desktop;

namespace {

// queryValue gives the first well-formed value for the name, with + read as a space and escapes
// decoded. A pair with a bad escape (%zz) is skipped in favour of a later one. A name with no =
// gives an empty value. A semicolon anywhere makes the result nullopt. queryEscape then encodes
// again, so a+b%26c%3D comes back unchanged, and value_or turns nullopt into an empty escape.
TEST(DesktopHelpers, QueryValuesAndTheirEscaping) {
  struct Case {
    std::string rawQuery;
    std::optional<std::string> value;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"includeTransient=true", "true", "true"},
      {"", std::nullopt, ""},
      {"includeTransient=", "", ""},
      {"includeTransient", "", ""},
      {"a=1&includeTransient=yes&includeTransient=no", "yes", "yes"},
      {"includeTransient=a+b%26c%3D", "a b&c=", "a+b%26c%3D"},
      {"includeTransient=%zz&includeTransient=2", "2", "2"},
      {"includeTransient=x;y", std::nullopt, ""},
      {"includeTransient=%C3%A9~._-", "\xC3\xA9~._-", "%C3%A9~._-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    PageRequest r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.queryValue("includeTransient"), c.value);
    EXPECT_EQ(queryEscape(r.queryValue("includeTransient").value_or("")), c.escaped);
  }
}

// Each pair reaches the engine with the text the page meant, a bad escape included, and
// nothing of the page's text can end the query or the request line.
TEST(DesktopHelpers, AForwardedQueryIsTheSamePairsEscapedAgain) {
  struct Case {
    std::string rawQuery;
    std::string forwarded;
  };
  // Names are decoded as well (p%6Frt becomes port) and empty pairs from && are dropped. A bad
  // escape is kept as literal text, so its % goes out as %25. Space, CR, LF, slash, colon,
  // semicolon and # are all escaped, so no page text can end the query or split the request line.
  const std::vector<Case> cases = {
      {"", ""},
      {"port=4444&protocol=tcp&limit=2", "port=4444&protocol=tcp&limit=2"},
      {"process=a+b%26c%3D", "process=a+b%26c%3D"},
      {"since=2026-12-16T10:00:00Z&address=::1", "since=2026-12-16T10%3A00%3A00Z&address=%3A%3A1"},
      {"p%6Frt=1", "port=1"},
      {"port=%zz&pid=%4", "port=%25zz&pid=%254"},
      {"&&process=&type", "process=&type"},
      {"process=x;y", "process=x%3By"},
      {"cursor=1 HTTP/1.1\r\nHost: other#frag", "cursor=1+HTTP%2F1.1%0D%0AHost%3A+other%23frag"},
      {"process=%C3%A9", "process=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    EXPECT_EQ(reencodeQuery(c.rawQuery), c.forwarded);
  }
}

// make splits an http URL into host, port and request target. Brackets are removed from an IPv6
// host, a missing or empty port becomes 80, and an empty path becomes /, so ?q gives /?q. When
// host is null, the port column holds the expected reason, which follows parse "url": in the error
// message.
TEST(DesktopHelpers, ARequestTakesHostPortAndTargetFromItsURL) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused with this reason
    const char* port;
    const char* target;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8877/api/health?x=1", "127.0.0.1", "8877", "/api/health?x=1"},
           {"http://[::1]:8877", "::1", "8877", "/"},
           {"http://[::1]/page", "::1", "80", "/page"},
           {"http://localhost?q", "localhost", "80", "/?q"},
           {"http://127.0.0.1:/x", "127.0.0.1", "80", "/x"},
           {"http://[::1/x", nullptr, "address [::1: missing ']' in address", ""},
           {"http://::1:8877/", nullptr, "address ::1:8877: too many colons in address", ""},
           {"http://127.0.0.1:99999/", nullptr, "invalid port", ""},
           {"http://127.0.0.1:8a/", nullptr, "invalid port", ""},
           {"http://:8877/", nullptr, "no host in request URL", ""},
       }) {
    auto request = ClientRequest::make("GET", c.url);
    if (c.host == nullptr) {
      ASSERT_FALSE(request) << c.url;
      EXPECT_EQ(request.error().message(), "parse \"" + std::string(c.url) + "\": " + c.port);
      continue;
    }
    ASSERT_TRUE(request) << c.url << ": " << request.error().message();
    EXPECT_EQ(request->host, c.host) << c.url;
    EXPECT_EQ(request->port, c.port) << c.url;
    EXPECT_EQ(request->target, c.target) << c.url;
  }
}

// A request with no Origin or Referer counts as the app's own, and so does one whose headers name
// exactly the app origin. One foreign header is enough to refuse, even beside a valid one. The
// literal null origin is refused, and so are origins that only begin with the app's name.
TEST(DesktopHelpers, OnlyOurOwnPageIsAllowed) {
  struct Case {
    std::vector<PageHeader> headers;
    bool own;
  };
  const std::vector<Case> requests = {
      {{}, true},
      {{{"Origin", "ostrel://app"}}, true},
      {{{"Referer", "ostrel://app/"}}, true},
      {{{"Referer", "ostrel://app/index.html"}, {"Origin", "ostrel://app"}}, true},
      {{{"Origin", "null"}}, false},
      {{{"origin", "http://127.0.0.1:8877"}}, false},
      {{{"Origin", "ostrel://app.evil"}}, false},
      {{{"Referer", "ostrel://application/"}}, false},
      {{{"Referer", "http://example.com/"}}, false},
      {{{"Origin", "ostrel://app"}, {"Referer", "https://example.com/"}}, false},
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(isOwnPageRequest(requests[i].headers), requests[i].own);
  }
  struct Address {
    std::string uri;
    bool own;
  };
  // An address must be the app origin followed by a slash; the bare origin and a longer host fail.
  // Among these cases, about:blank is the only other address accepted.
  for (const auto& a : std::vector<Address>{{"ostrel://app/", true},
                                            {"ostrel://app/index.html?x#y", true},
                                            {"about:blank", true},
                                            {"ostrel://app", false},
                                            {"ostrel://app.example/", false},
                                            {"http://127.0.0.1:8877/", false},
                                            {"data:text/html,x", false},
                                            {"file:///etc/passwd", false},
                                            {"javascript:alert(1)", false}}) {
    SCOPED_TRACE(a.uri);
    EXPECT_EQ(isOwnPageAddress(a.uri), a.own);
  }
  // Only what the page itself made is saved as a file.
  for (const auto& a : std::vector<Address>{{"blob:ostrel://app/5f0c8e1a-2b3d-4c5e-8f90-1a2b3c4d5e6f", true},
                                            {"blob:ostrel://app", false},
                                            {"blob:ostrel://app.evil/5f0c", false},
                                            {"blob:http://127.0.0.1:8877/5f0c", false},
                                            {"blob:about:blank", false},
                                            {"ostrel://app/export.csv", false},
                                            {"data:text/csv,a,b", false}}) {
    SCOPED_TRACE(a.uri);
    EXPECT_EQ(isOwnPageDownload(a.uri), a.own);
  }
}

// The type comes from the extension, matched without case (.CSS). Text types carry utf-8, and a
// path with no known extension falls back to octet-stream.
TEST(DesktopHelpers, EmbeddedFilesGetTheirContentTypes) {
  EXPECT_EQ(contentTypeForPath("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeForPath("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeForPath("/styles.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeForPath("/ostrel-16.png"), "image/png");
  EXPECT_EQ(contentTypeForPath("/notes"), "application/octet-stream");
}

// The sibling is refused when the executable path is unknown, and when the first folder under
// programFiles begins with Ostrel, compared without case. That is why /OPT/ostrel and
// /opt/OstrelTools are refused, while /opt/Other and a root-level executable are allowed. An unset
// or empty programFiles allows any known path.
TEST(DesktopHelpers, ASiblingStandsInExceptForTheInstalledCopy) {
  struct Case {
    std::optional<std::string> exe;
    const char* programFiles;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/opt", false},
      {"/home/me/ostrel/Ostrel", nullptr, true},
      {"/home/me/ostrel/Ostrel", "", true},
      {"/opt/Ostrel/Ostrel", "/opt", false},
      {"/OPT/ostrel/bin/Ostrel", "/opt", false},
      {"/opt/OstrelTools/Ostrel", "/opt", false},
      {"/opt/Other/Ostrel", "/opt", true},
      {"/Ostrel", "/opt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.value_or("(none)"));
    // A failed Result models an executable path that could not be read.
    ostrel::base::Result<std::string> exe = c.exe ? ostrel::base::Result<std::string>(*c.exe)
                                                  : ostrel::base::Result<std::string>(ostrel::base::fail("no path"));
    EXPECT_EQ(canUseDevelopmentSibling(exe, c.programFiles), c.allowed);
  }
}

// Restores an environment variable when the test is done with it.
class ScopedEnv {
 public:
  // Saves any current value before changing the variable; a null value unsets it instead.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the name if it had none; name_ is used again here, so the
  // string it points to must outlive this object, as string literals do.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The path is XDG_CONFIG_HOME, or HOME/.config when that is unset or empty, followed by
// Ostrel/WebView2. A relative XDG value, or no HOME at all, gives an empty string.
TEST(DesktopHelpers, TheWebViewKeepsItsDataInTheUsersConfigurationFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"/tmp/cfg", "/home/me", "/tmp/cfg/Ostrel/WebView2"},
      {nullptr, "/home/me", "/home/me/.config/Ostrel/WebView2"},
      {"", "/home/me", "/home/me/.config/Ostrel/WebView2"},
      {"relative/cfg", "/home/me", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // Declared inside the loop body, so both variables are restored at the end of each case before
    // the next case sets them.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(webviewUserDataPath(), c.expect);
  }
}

TEST(DesktopHelpers, TheBaseURLLosesItsTrailingSlashes) {
  auto proxy = newServiceProxy("http://127.0.0.1:8877///");
  EXPECT_EQ(proxy->baseUrl, "http://127.0.0.1:8877");
  EXPECT_EQ(proxy->engineAddress(), "127.0.0.1:8877");
  EXPECT_FALSE(proxy->started);
  EXPECT_TRUE(proxy->mode.empty());
  EXPECT_TRUE(proxy->account.empty());
  EXPECT_FALSE(proxy->authed);
}

}  // namespace
