#include "http/request_target.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

const Refusal kBadRequest{400, "Bad Request"};

TEST(RequestTarget, PathDecodedExceptEscapedSlashesAndPercents) {
  struct Case {
    std::string_view target;
    RequestTarget want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/", {"/", "", std::nullopt}},
           {"/api/health?x=1", {"/api/health", "x=1", std::nullopt}},
           {"/?", {"/", "", std::nullopt}},
           {"/a?b?c", {"/a", "b?c", std::nullopt}},
           // The query stays as sent: its reader decodes it, and its bytes never reach a path.
           {"/a%20b?q=%20&r=%0d%0a", {"/a b", "q=%20&r=%0d%0a", std::nullopt}},
           // A decoded "?" is part of the path, not the start of a query.
           {"/x%3Fy//z", {"/x?y//z", "", std::nullopt}},
           {"/caf%C3%A9//./menu", {"/caf\xC3\xA9//./menu", "", std::nullopt}},
           {"/api%2fsnapshot", {"/api%2Fsnapshot", "", std::nullopt}},
           {"/api//x%2fy%2F..", {"/api//x%2Fy%2F..", "", std::nullopt}},
           {"/100%25//x", {"/100%25//x", "", std::nullopt}},
           {"/%2525", {"/%2525", "", std::nullopt}},
       }) {
    EXPECT_EQ(readRequestTarget(c.target, {}), c.want) << c.target;
  }
}

// An absolute-form target names its host in place of the Host field: the authority is
// handed on as written for the guards to judge, the path read as any other.
TEST(RequestTarget, AbsoluteFormGivesItsAuthority) {
  struct Case {
    std::string_view target;
    RequestTarget want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://127.0.0.1:8080/api/health?x=1", {"/api/health", "x=1", "127.0.0.1:8080"}},
           {"https://attacker.example", {"/", "", "attacker.example"}},
           {"http://localhost:8080?x=1", {"/", "x=1", "localhost:8080"}},
           {"http://x@127.0.0.1:8080/api/health", {"/api/health", "", "x@127.0.0.1:8080"}},
           {"http:///api/health", {"/api/health", "", ""}},
           {"http://attacker.example/a%2fb", {"/a%2Fb", "", "attacker.example"}},
       }) {
    EXPECT_EQ(readRequestTarget(c.target, {}), c.want) << c.target;
  }
}

TEST(RequestTarget, RefusesWhatNoPathOfOursHolds) {
  for (std::string_view target : {
           "",
           "*",
           "api/health",
           "HTTP://127.0.0.1/api/health",
           "ftp://127.0.0.1/",
           // Malformed escapes.
           "/%zz",
           "/a%2",
           "/%",
           "/%%41",
           // Bytes that, written back into a redirect, would add a header or leave for
           // another host: line breaks, controls, DEL and the backslash browsers read as "/".
           "/a%0d%0aSet-Cookie:%20ostrel_action=planted;%20Path=/api//b",
           "/a%0aX-Planted:%201//b",
           "/%5cattacker.example:8877//x",
           "/a%7f//b",
           "/a%00//b",
           "/a%09b",
           "/a\\b",
           "http://127.0.0.1:8080/a%0d%0ab",
       }) {
    EXPECT_EQ(readRequestTarget(target, {}), std::unexpected(kBadRequest)) << target;
  }
}

// More than one Host field leaves open which host is meant; a name like it is another field.
TEST(RequestTarget, OneHostFieldAtMost) {
  using Read = std::expected<RequestTarget, Refusal>;
  const Read served = RequestTarget{"/api/health", "", std::nullopt}, refused = std::unexpected(kBadRequest);
  struct Case {
    std::vector<HeaderField> headers;
    bool refused;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{}, false},
           {{{"Host", "127.0.0.1:8080"}}, false},
           {{{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "attacker.example"}, {"Hosts", "x"}}, false},
           {{{"Host", "127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, true},
           {{{"host", "127.0.0.1:8080"}, {"Accept", "*/*"}, {"HOST", "attacker.example"}}, true},
           {{{"Host", ""}, {"Host", ""}}, true},
       }) {
    EXPECT_EQ(readRequestTarget("/api/health", c.headers), c.refused ? refused : served)
        << c.headers.size() << " fields";
  }
}

}  // namespace
}  // namespace ostrel::http
