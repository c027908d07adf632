// The engine's HTTP surface against the clients it must hold off: pages of other sites
// (in the user's own browser, or through a name of their own that points at loopback)
// and requests crafted to bend the engine's own answers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/stand_ins_posix.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::EngineProcess;
using ostrel::testing::HttpConnection;
using ostrel::testing::HttpReply;
using ostrel::testing::httpRequest;
using ostrel::testing::requestText;
using ostrel::testing::StandIns;
using Step = StandIns::Step;

namespace {

// Message the engine gives when the Host field, or an absolute target's authority, names anything
// but this loopback service on its own port; refusalBody wraps it as JSON or as a text line.
const char* const kForeignHost = "request host does not match the local Ostrel service";
// Message for requests judged to come from another site, by their Sec-Fetch-* fields or by an
// Origin that is not this service's own http origin.
const char* const kOtherSite = "cross-origin requests are not allowed";

Step hang() {
  Step s;
  s.hang = true;
  return s;
}

class EngineBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools = new StandIns();
    engine =
        new EngineProcess(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "1h", {"PATH=" + tools->searchPath()});
  }
  static void TearDownTestSuite() {
    delete engine;
    delete tools;
    engine = nullptr;
    tools = nullptr;
  }
  void SetUp() override { tools->reset(); }

  static int port() { return engine->port(); }
  // The port as text, for building Host and Origin values.
  static std::string p() { return std::to_string(port()); }
  // Counts the entries of /api/timeline; tests take it before and after to show that refused
  // requests recorded nothing, which holds only because this read adds no entry of its own.
  static size_t timelineSize() {
    auto reply = httpRequest(port(), "GET", "/api/timeline");
    return json::parse(reply.body).at("events").as_array().size();
  }
  // The error a refusal carries: JSON on the API, a text line elsewhere.
  static std::string refusalBody(const std::string& path, const std::string& message) {
    // For example, ("/api/health", kForeignHost) gives {"error":"request host does not match the
    // local Ostrel service"} plus a newline, and ("/", kForeignHost) gives the message and a
    // newline; the message goes in unescaped, so it must hold no quote or backslash.
    if (path.starts_with("/api/")) return "{\"error\":\"" + message + "\"}\n";
    return message + "\n";
  }

  // Set in SetUpTestSuite and shared by every test of the suite; static so a single engine serves
  // them all.
  static StandIns* tools;
  static EngineProcess* engine;
};
// Out-of-class definitions of the static members, left null until the suite starts.
StandIns* EngineBoundary::tools = nullptr;
EngineProcess* EngineBoundary::engine = nullptr;

TEST_F(EngineBoundary, TheRedirectCarriesNothingOfTheDecodedPath) {
  // Each path decodes to something that would add a header, leave for another host, or
  // move part of the path into the query if the redirect wrote it back as it stands.
  for (const char* target : {"/a%0d%0aSet-Cookie:%20ostrel_action=planted;%20Path=/api//b", "/a%0aX-Planted:%201//b",
                             "/%5cattacker.example:8877//x", "/a%7f//b", "/a%00//b"}) {
    // Names the target in any failure, since every loop pass checks the same things.
    SCOPED_TRACE(target);
    auto reply = httpRequest(port(), "GET", target);
    // Each of these must be refused outright; no Location, Set-Cookie or X-Planted header shows
    // that none of the decoded text reached the reply's header block.
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Location"), "");
    EXPECT_EQ(reply.header("Set-Cookie"), "");
    EXPECT_EQ(reply.header("X-Planted"), "");
  }

  // Double slashes collapse to one and "." segments drop, yet the Location keeps the path's
  // escapes: "/x%3Fy//z" becomes "/x%3Fy/z", not "/x?y/z", so nothing moves into the query;
  // "//attacker.example/" becomes a one-slash path, which a browser reads as local, not as another
  // host; lowercase escapes come back uppercase, and "%2F.." stays inside its segment instead of
  // climbing a level.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/x%3Fy//z", "/x%3Fy/z"},
      {"//attacker.example/", "/attacker.example/"},
      {"/api//health?x=1", "/api/health?x=1"},
      {"/%22%3E%3Cscript%3Ealert(1)%3C/script%3E//", "/%22%3E%3Cscript%3Ealert(1)%3C/script%3E/"},
      {"/caf%C3%A9//./menu", "/caf%C3%A9/menu"},
      {"/api//x%2fy%2F..", "/api/x%2Fy%2F.."},
      {"/100%25//x", "/100%25/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = httpRequest(port(), "GET", c.target);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.header("Location"), c.location);
    // The escaped markup in the path must not come back unescaped into the HTML body of the
    // redirect.
    EXPECT_EQ(reply.body.find("<script"), std::string::npos) << reply.body;
    // The body's link must be exactly the Location value, quoted, so both carry the same escaped
    // text.
    EXPECT_NE(reply.body.find(std::string("href=\"") + c.location + "\""), std::string::npos) << reply.body;
  }
}

TEST_F(EngineBoundary, EveryRouteRefusesAForeignHostAndRecordsNothing) {
  const std::vector<std::string> routes = {"/snapshot",
                                           "/api/snapshot",
                                           "/api/snapshot-summary",
                                           "/api/nai",
                                           "/api/compare",
                                           "/api/timeline",
                                           "/api/metrics",
                                           "/health",
                                           "/api/health",
                                           "/api/actions/rules",
                                           "/events",
                                           "/",
                                           "/no-such-page",
                                           "/api//health",
                                           "/api/history?port=22",
                                           "/api/history/endpoints",
                                           "/api/history/listeners"};
  // Refused: another host with our port or none, loopback with no port or the wrong one, our port
  // with a leading zero (port 8877 sent as "08877"), and a LAN address with our port; the port
  // must match as written, not only by value.
  const std::vector<std::string> hosts = {"attacker.example:" + p(), "attacker.example",   "127.0.0.1", "localhost:1",
                                          "127.0.0.1:0" + p(),       "192.168.1.10:" + p()};
  // Counted before any foreign request, so a refused read that wrote a record shows up as growth.
  size_t before = timelineSize();
  for (const auto& route : routes) {
    for (const auto& host : hosts) {
      SCOPED_TRACE(route + " with Host " + host);
      auto reply = httpRequest(port(), "GET", route, {"Host: " + host});
      EXPECT_EQ(reply.status, 403);
      // "/api//health" gets the JSON refusal and 403 rather than the 301 redirect, so the host
      // check comes before path normalisation.
      EXPECT_EQ(reply.body, refusalBody(route, kForeignHost));
      // The page route normally sets the action-token cookie; a refused page must not hand it to a
      // foreign host.
      EXPECT_EQ(reply.header("Set-Cookie"), "");
    }
  }
  // Without any Host at all (HTTP/1.0).
  HttpConnection bare(port());
  bare.send("GET /api/snapshot HTTP/1.0\r\n\r\n");
  auto reply = bare.readReply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);

  EXPECT_EQ(timelineSize(), before) << "refused reads wrote timeline records";
  // /api/actions/rules runs nft when it gets through, so no recorded nft call shows every
  // inventory read was stopped first.
  EXPECT_TRUE(tools->calls("nft").empty()) << "a refused inventory ran its tool";

  // Accepted, all with our port: loopback by name in any letter case, the IPv6 loopback, any 127/8
  // address, and the IPv4-mapped IPv6 form of 127.0.0.1.
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + p(), "localhost:" + p(), "LocalHost:" + p(), "[::1]:" + p(),
                                "127.9.8.7:" + p(), "[::ffff:127.0.0.1]:" + p()}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(httpRequest(port(), "GET", "/api/health", {"Host: " + host}).status, 200);
  }
}

// The host a request names: one Host field, and an absolute-form target's authority,
// which stands in the Host's place, as well.
TEST_F(EngineBoundary, ARequestNamesOneHostAndEveryNameItGivesMustBeOurs) {
  const std::string ours = "127.0.0.1:" + p();
  // The action token is the 32 characters after the '=' of the page's Set-Cookie; with no cookie,
  // find gives npos, npos + 1 wraps to 0 and the result is empty.
  const std::string token = [] {
    std::string cookie = httpRequest(port(), "GET", "/").header("Set-Cookie");
    return cookie.substr(cookie.find('=') + 1, 32);
  }();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"two Host fields, both ours", "GET", "/api/health", {"Host: " + ours, "Host: " + ours}, 400},
      {"ours, then another", "GET", "/api/health", {"Host: " + ours, "Host: attacker.example:" + p()}, 400},
      {"another, then ours", "POST", "/api/baseline", {"Host: attacker.example", "Host: " + ours}, 400},
      {"absolute target of another host", "GET", "http://attacker.example/api/health", {"Host: " + ours}, 403},
      {"absolute target of another host, our port",
       "GET",
       "http://attacker.example:" + p() + "/api/snapshot",
       {"Host: " + ours},
       403},
      {"absolute target with a user", "GET", "http://x@" + ours + "/api/health", {"Host: " + ours}, 403},
      {"our absolute target, another Host", "GET", "http://" + ours + "/api/health", {"Host: attacker.example"}, 403},
      {"guarded, absolute target of another host",
       "POST",
       "http://attacker.example:" + p() + "/api/baseline",
       {"Host: " + ours, "X-Ostrel-Token: " + token},
       403},
      {"our absolute target and Host", "GET", "http://localhost:" + p() + "/api/health?x=1", {"Host: " + ours}, 200},
  };
  // Taken once for all cases; if any refused request reached a handler, the count grows.
  const size_t before = timelineSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // POSTs carry "{}" so a request that passed the host check would meet a body-reading handler.
    auto reply = httpRequest(port(), c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      // Every target's path is under /api/, but an absolute target does not begin with "/api/", so
      // the refusal body is looked up by that prefix rather than by the target.
      EXPECT_EQ(reply.body, refusalBody("/api/", kForeignHost));
    }
  }
  EXPECT_EQ(timelineSize(), before) << "a refused request reached a handler";
}

TEST_F(EngineBoundary, RequestsOfOtherSitesAreRefusedButTheirNavigationToThePage) {
  // The only origin counted as ours here: plain http, loopback address, this port.
  const std::string own = "http://127.0.0.1:" + p();
  // Refused: any subresource request from another site, including same-site (another port of the
  // same host), any Origin but ours (null and https included), and the page framed, loaded as a
  // script or posted to; allowed: a top-level GET navigation to "/", a typed address, our own
  // page's fetch, and a program sending neither Sec-Fetch nor Origin.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    bool refused;
  } cases[] = {
      {"cross-site fetch", "GET", "/api/timeline", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, true},
      {"same-site fetch", "GET", "/api/snapshot", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: cors"}, true},
      {"cross-site inventory", "GET", "/api/actions/rules", {"Sec-Fetch-Site: cross-site"}, true},
      {"cross-site history", "GET", "/api/history?port=4444", {"Sec-Fetch-Site: cross-site"}, true},
      {"history from another origin", "GET", "/api/history/endpoints", {"Origin: http://attacker.example"}, true},
      {"cross-site stream", "GET", "/events", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Dest: empty"}, true},
      {"foreign origin", "GET", "/api/compare", {"Origin: http://attacker.example:8877"}, true},
      {"null origin", "GET", "/api/nai", {"Origin: null"}, true},
      {"https origin", "GET", "/api/health", {"Origin: https://127.0.0.1:" + p()}, true},
      {"framed page",
       "GET",
       "/",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: iframe"},
       true},
      {"page as a script", "GET", "/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, true},
      {"navigation posting to the page",
       "POST",
       "/",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       true},
      {"navigation to another route",
       "GET",
       "/api/snapshot",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       true},
      {"top-level navigation to the page",
       "GET",
       "/",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       false},
      {"typed into the address bar",
       "GET",
       "/",
       {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       false},
      {"our own page's fetch", "GET", "/api/timeline", {"Sec-Fetch-Site: same-origin", "Origin: " + own}, false},
      {"our own origin by name", "GET", "/api/health", {"Origin: http://localhost:" + p()}, false},
      {"a program", "GET", "/api/metrics", {}, false},
  };
  // Counted before the cases, so a refused request that recorded anything makes the final check
  // fail.
  size_t before = timelineSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = httpRequest(port(), c.method, c.path, c.headers);
    if (c.refused) {
      EXPECT_EQ(reply.status, 403);
      // The refusal's form follows the path: JSON for /api/ routes, a text line for "/" and
      // "/events".
      EXPECT_EQ(reply.body, refusalBody(c.path, kOtherSite));
      // A refused page must not set the action-token cookie for the other site.
      EXPECT_EQ(reply.header("Set-Cookie"), "");
    } else {
      EXPECT_EQ(reply.status, 200);
    }
  }
  EXPECT_EQ(timelineSize(), before);
  // The refused inventory never ran nft.
  EXPECT_TRUE(tools->calls("nft").empty());
}

TEST_F(EngineBoundary, ThePageCannotBeFramedOrSniffed) {
  auto page = httpRequest(port(), "GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  // "ostrel_action=" is 14 characters, so this checks the cookie's name and that the page sets it
  // at all.
  EXPECT_EQ(page.header("Set-Cookie").substr(0, 14), "ostrel_action=");
}

TEST_F(EngineBoundary, ExpectContinueIsAnswered) {
  HttpConnection conn(port());
  const std::string body = R"({"protocol":"tcp","port":8080,"direction":"inbound"})";
  // Sends only the head, holding the body back until the engine asks for it.
  ASSERT_TRUE(conn.send("POST /api/actions/block-port HTTP/1.1\r\nHost: 127.0.0.1:" + p() +
                        "\r\nExpect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  // Well before the one second such clients wait on their own.
  auto interim = conn.readSome(800ms);
  ASSERT_TRUE(interim);
  // rfind at position 0 is a prefix test: the first bytes read must be exactly the interim status
  // and its blank line.
  EXPECT_EQ(interim->rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << *interim;
  // Sent only after the interim answer, as an Expect client does.
  ASSERT_TRUE(conn.send(body));
  // The request carries no token, so the final answer is the guard's 401.
  auto reply = conn.readReply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);  // the body arrived and the guard judged the request

  // A body declared past the limit is not invited: the final answer comes at once and
  // the connection ends, without waiting for bytes that will not be read.
  HttpConnection tooLarge(port());
  // Declares 70000 bytes and sends none; a reply here cannot have waited for the body.
  ASSERT_TRUE(tooLarge.send("POST /api/actions/block-port HTTP/1.1\r\nHost: 127.0.0.1:" + p() +
                            "\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n\r\n"));
  auto refused = tooLarge.readReply(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The connection must close, since the unread declared body would otherwise be parsed as the
  // next request.
  EXPECT_TRUE(tooLarge.awaitClose(5s));
}

TEST_F(EngineBoundary, HungToolsDelayOnlyTheirOwnRequests) {
  // One hanging step per inventory request, so both nft calls stay running.
  tools->script("nft", {hang(), hang()});
  auto first = std::make_unique<HttpConnection>(port());
  auto second = std::make_unique<HttpConnection>(port());
  // Both connections stay open, each holding its own inventory and hung nft.
  ASSERT_TRUE(first->send(requestText("GET", "/api/actions/rules", port())));
  ASSERT_TRUE(second->send(requestText("GET", "/api/actions/rules", port())));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // hungProcesses(name, n) stays empty until the nth call is running; polls until both are, or 10
  // s pass.
  while ((!tools->hungProcesses("nft", 1) || !tools->hungProcesses("nft", 2)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(tools->hungProcesses("nft", 2)) << "both inventories should be running";
  // Routes that do not run nft must answer promptly while both inventories hang.
  for (const char* path : {"/", "/api/nai", "/api/compare", "/no-such-page"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto reply = httpRequest(port(), "GET", path);
    // Held behind a hung tool, it would wait out the tool's 15 s limit; well under that
    // is all this needs, and a loaded machine may take a second or two.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // 503 is the busy refusal; two hung tools must not count as full.
    EXPECT_NE(reply.status, 503);
  }
  // A client that gives up ends its tool, and only its own: the two calls may have
  // started in either order, so the one that goes on is the other.
  auto one = *tools->hungProcesses("nft", 1);
  auto two = *tools->hungProcesses("nft", 2);
  // Closing the first connection abandons its request.
  first.reset();
  // True only if every pid ends within 5 s each.
  auto ended = [](const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
      if (!ostrel::testing::processEnds(pid, 5s)) return false;
    return true;
  };
  // True only if every pid is still running.
  auto running = [](const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
      if (!ostrel::testing::processRunning(pid)) return false;
    return true;
  };
  // Polls until one of the two calls stops, or 5 s pass.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (running(one) && running(two) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The call that stopped first belongs to the closed connection.
  bool firstWasOne = !running(one);
  EXPECT_TRUE(ended(firstWasOne ? one : two)) << "the abandoned request's tool still runs";
  EXPECT_TRUE(running(firstWasOne ? two : one)) << "the other request's tool was ended too";
  // Closing the second connection must end its tool as well.
  second.reset();
  EXPECT_TRUE(ended(firstWasOne ? two : one));
}

TEST_F(EngineBoundary, BlockingRequestsPastTheBoundAreRefusedAtOnce) {
  // The test expects exactly this many blocking requests to be admitted before the next is
  // refused.
  constexpr int kBound = 32;
  // One hanging step per admitted request.
  std::vector<Step> hangs(kBound, hang());
  tools->script("nft", hangs);
  std::vector<std::unique_ptr<HttpConnection>> running;
  for (int i = 0; i < kBound; ++i) {
    running.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(running.back()->send(requestText("GET", "/api/actions/rules", port())));
  }
  // Up to 30 s for all 32 nft calls to be running.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!tools->hungProcesses("nft", kBound) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(tools->hungProcesses("nft", kBound));
  auto start = std::chrono::steady_clock::now();
  // /api/nai counts as a blocking request, so it is refused while every slot is held.
  auto refused = httpRequest(port(), "GET", "/api/nai");
  // Under 1 s: refused at once, not queued behind the hung tools.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"the engine is busy with other requests; try again shortly\"}\n");
  // What does not block is still answered.
  EXPECT_EQ(httpRequest(port(), "GET", "/api/health").status, 200);

  // Collects the pids of every recorded call, skipping any call not seen running.
  std::vector<pid_t> pids;
  for (int i = 1; i <= kBound; ++i) {
    auto hung = tools->hungProcesses("nft", i);
    if (hung) pids.insert(pids.end(), hung->begin(), hung->end());
  }
  // Closing every connection abandons all 32 requests, which must end their tools.
  running.clear();
  for (pid_t pid : pids) EXPECT_TRUE(ostrel::testing::processEnds(pid, 10s));
  deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // Retries until the slots are free again; a 503 after 10 s fails the check.
  while ((status = httpRequest(port(), "GET", "/api/nai").status) == 503 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, 200);
}

TEST_F(EngineBoundary, ToolsInheritOnlyTheirStandardStreams) {
  // The step prints an empty rule set and exits 0, so the inventory succeeds, and it records the
  // descriptors it holds.
  tools->script("nft",
                {Step{.out = R"({"nftables": []})", .err = "", .exit = 0, .hang = false, .listDescriptors = true}});
  // A second connection held open, so a client's socket is there to be leaked too.
  HttpConnection idle(port());
  // The final true asks for the connection to stay open after its reply, so a client socket is
  // open in the engine when nft runs.
  ASSERT_TRUE(idle.send(requestText("GET", "/api/health", port(), {}, "", true)));
  ASSERT_TRUE(idle.readReply(5s));
  auto reply = httpRequest(port(), "GET", "/api/actions/rules");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Descriptor number to link target, as seen by the first nft call.
  auto fds = tools->descriptors("nft", 1);
  ASSERT_FALSE(fds.empty());
  for (const auto& [fd, target] : fds) {
    SCOPED_TRACE(std::to_string(fd) + " -> " + target);
    // No socket of any kind, neither the listener nor the idle client.
    EXPECT_EQ(target.find("socket:"), std::string::npos);
    // Beyond the three streams only the listing's own view of /proc/self/fd.
    if (fd > 2) {
      // The directory handle a process opens to list /proc/self/fd is the only other descriptor
      // allowed.
      EXPECT_NE(target.find("/fd"), std::string::npos);
    }
  }
}

// A page file that is a link, or that others may write, is not served: the built-in
// page is, whatever the link points at.
TEST(EnginePageFile, OnlyAPrivateRegularFileIsServed) {
  // A directory named by this process's id, so parallel runs do not share files.
  fs::path dir = fs::temp_directory_path() / ("ostrel-page-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string secret = "root-only secret text";
  {
    std::ofstream(dir / "secret") << secret;
    std::ofstream(dir / "page.html") << "<!doctype html><title>our page</title>";
  }
  ::chmod((dir / "secret").c_str(), 0600);
  ::chmod((dir / "page.html").c_str(), 0644);
  // link.html is a symbolic link to the secret.
  fs::create_symlink(dir / "secret", dir / "link.html");
  // shared.html has the same text but is group-writable (0664).
  fs::copy_file(dir / "page.html", dir / "shared.html");
  ::chmod((dir / "shared.html").c_str(), 0664);

  struct Case {
    const char* file;
    bool served;
  } cases[] = {{"page.html", true}, {"link.html", false}, {"shared.html", false}, {".", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh engine per case, each given one page path.
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", (dir / c.file).string()});
    auto page = httpRequest(engine.port(), "GET", "/");
    // Every case answers 200, since a refused file falls back to the built-in page.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(secret), std::string::npos);
    // The page's own text appears only when the file is served; for example, link.html must yield
    // neither it nor the secret.
    EXPECT_EQ(page.body.find("our page") != std::string::npos, c.served) << page.body.substr(0, 200);
    // The engine must exit with status 0 within 8 s of the interrupt.
    EXPECT_EQ(engine.interrupt(8s), 0);
    if (!c.served) {
      // A refused page file is reported on stderr.
      EXPECT_NE(engine.process().stderrText().find("dashboard page not served"), std::string::npos)
          << engine.process().stderrText();
    }
  }
  // Removes the directory and its files; EXPECT failures do not return early, so this runs after
  // any of them.
  fs::remove_all(dir);
}

// An engine stopped while a tool of a request runs ends the tool, and a new engine
// can listen on the same port at once.
TEST(EngineRestart, WhileAToolRuns) {
  StandIns tools;
  // One hanging step, for the single inventory request below.
  tools.script("nft", {hang()});
  auto engine = std::make_unique<EngineProcess>(OSTREL_SERVICE_BIN, std::vector<std::string>{}, "1h",
                                                std::vector<std::string>{"PATH=" + tools.searchPath()});
  int port = engine->port();
  // The connection stays open so the request and its tool are still running at the interrupt.
  HttpConnection waiting(port);
  ASSERT_TRUE(waiting.send(requestText("GET", "/api/actions/rules", port)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tools.hungProcesses("nft", 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto pids = tools.hungProcesses("nft", 1);
  ASSERT_TRUE(pids);

  // The engine must stop cleanly with a tool still running.
  EXPECT_EQ(engine->interrupt(10s), 0) << engine->process().stderrText();
  // Each hung process must end within 2 s of the engine's exit.
  for (pid_t pid : *pids) EXPECT_TRUE(ostrel::testing::processEnds(pid, 2s)) << pid;
  // The last argument asks for the old port; the new engine must bind it at once.
  EngineProcess next(OSTREL_SERVICE_BIN, {}, "1h", {}, port);
  EXPECT_EQ(httpRequest(port, "GET", "/api/health").status, 200);
}

}  // namespace
