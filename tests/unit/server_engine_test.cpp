// The engine's state without HTTP: routing, guards, captures, sampler and streams,
// driven through a scripted capture function.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "routes/routes.h"
#include "server/engine_routes.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/server.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

// Uses a loopback address and a 10ms sampler interval so scripted runs finish quickly, with UI and
// baseline paths that do not exist.
Config testConfig() {
  Config c;
  c.addr = "127.0.0.1:8877";
  c.interval = 10ms;
  c.uiPath = "/nonexistent/ostrel-app.html";
  c.baselinePath = "/nonexistent/ostrel-baseline.json";
  c.kernelEvents = false;  // the scripted captures are the whole machine
  return c;
}

// If Server::create refuses the config, a test failure is recorded with its error message.
std::unique_ptr<Server> makeServer(Config c = testConfig()) {
  auto s = Server::create(std::move(c));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

core::Socket listener(int port, const char* scope = "all_interfaces") {
  return core::Socket{"tcp", scope == std::string("all_interfaces") ? "0.0.0.0" : "127.0.0.1",
                      port,  "0.0.0.0",
                      0,     "LISTENING",
                      42,    "server",
                      "",    scope};
}

// Sets socketCount to the number of sockets, e.g. 2 for two listeners, so metrics and the health
// route report it.
core::Snapshot snapshotOf(std::vector<core::Socket> sockets) {
  core::Snapshot s = core::newSnapshot("h", std::move(sockets));
  s.metrics.socketCount = static_cast<int64_t>(s.sockets.size());
  return s;
}

// Runs the sampler over the scripted captures, one a tick, and stops it after the last.
// The server keeps the capture function, so it holds everything it uses.
void sampleScript(Server& s, std::vector<base::Result<core::Snapshot>> script) {
  // Each call takes the next index. The call that takes the last entry (i + 1 >= size) cancels the
  // context, so runSampler stops after sampling it, and any later call gets an empty snapshot
  // rather than an index past the script. With five entries, the call that gets index 4 cancels.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  base::Context ctx = base::Context().withCancel();
  s.setSnapshotFn([script = std::move(script), next, ctx](const base::Context&) -> base::Result<core::Snapshot> {
    size_t i = next->fetch_add(1);
    if (i + 1 >= script.size()) ctx.cancel();
    return i < script.size() ? script[i] : snapshotOf({});
  });
  // The tests read the timeline and queues as soon as this returns, relying on runSampler to run
  // until the cancel.
  s.runSampler(ctx);
}

// A request for our own host unless the headers name another.
http::Request request(std::string method, std::string path, std::vector<http::HeaderField> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  // The default Host matches testConfig's address, so the Host guard accepts the request.
  if (r.header("Host").empty()) r.headers.insert(r.headers.begin(), {"Host", "127.0.0.1:8877"});
  return r;
}

// Routes and serves in one step, as a connection would, and returns the filled response.
http::Response serve(Server& s, const http::Request& r) {
  http::Response resp;
  s.route(r).serve(r, resp);
  return resp;
}

TEST(ServerNew, TokenAndValidation) {
  auto a = makeServer();
  auto b = makeServer();
  // With no configured token the server generates 32 lowercase hex characters, different for each
  // server. A configured token is used as given, whatever its length or spaces.
  EXPECT_EQ(a->token().size(), 32u);
  EXPECT_NE(a->token(), b->token());
  EXPECT_EQ(a->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  Config fixed = testConfig();
  fixed.actionToken = "short token";
  EXPECT_EQ(makeServer(fixed)->token(), "short token");
  Config bad = testConfig();
  bad.addr = "0.0.0.0:8877";
  auto refused = Server::create(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "listen address \"0.0.0.0:8877\" is not loopback");
  EXPECT_EQ(a->port(), "8877");
}

TEST(ServerRoutes, ExactPathsRedirectsAndTheCatchAll) {
  auto s = makeServer();
  http::Response health;
  s->route(request("DELETE", "/health")).serve(request("DELETE", "/health"), health);
  EXPECT_EQ(health.status, 200) << "unguarded routes ignore the method";

  // A doubled slash gets a 301 to the cleaned path, with the query string kept.
  http::Request doubled = request("GET", "/api//health");
  doubled.rawQuery = "a=1";
  http::Response moved;
  s->route(doubled).serve(doubled, moved);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.at(0).value, "/api/health?a=1");

  http::Response rules;
  s->route(request("POST", "/api/actions/rules")).serve(request("POST", "/api/actions/rules"), rules);
  EXPECT_EQ(rules.status, 405);
  EXPECT_EQ(rules.body, "method not allowed\n");

  // A trailing slash does not match /api/health; the request falls to the catch-all, which answers
  // 404 here.
  http::Request unknown = request("GET", "/api/health/");
  http::Response notFound;
  s->route(unknown).serve(unknown, notFound);
  EXPECT_EQ(notFound.status, 404);
}

// Every engine route of the table, so every one the desktop forwards to, is registered
// and runs as the table says; and the engine registers nothing the table does not list.
TEST(ServerRoutes, TheEngineServesTheRouteTableAsItSays) {
  // Handlers are compared by address: an unlisted path gets the catch-all handler, and only page
  // routes may share it.
  auto s = makeServer();
  const http::Handler& unlisted = s->route(request("GET", "/api/not-a-route"));
  std::multiset<std::string> tablePaths;
  for (const auto& r : routes::kRoutes) {
    if (r.engine == routes::Engine::none) continue;
    SCOPED_TRACE(std::string(r.enginePath));
    tablePaths.emplace(r.enginePath);
    const http::Handler& h = s->route(request("GET", std::string(r.enginePath)));
    EXPECT_EQ(&h == &unlisted, r.engine == routes::Engine::page) << "only the page answers what is not listed";
    EXPECT_EQ(static_cast<bool>(h.stream), r.engine == routes::Engine::stream);
    EXPECT_NE(static_cast<bool>(h.serve), r.engine == routes::Engine::stream);
    // blocks says whether the handler would block the I/O thread. Before any capture, blocking,
    // page and snapshot routes all do.
    const bool blocksNow = h.blocks && h.blocks();
    EXPECT_EQ(blocksNow, r.engine == routes::Engine::blocking || r.engine == routes::Engine::page ||
                             r.engine == routes::Engine::snapshot)
        << "no capture yet";
    // Guarded routes refuse GET with a JSON 405 body, unlike the plain-text 405 from the rules
    // route above.
    if (r.guard == routes::Guard::guarded) {
      http::Response refused = serve(*s, request("GET", std::string(r.enginePath)));
      EXPECT_EQ(refused.status, 405);
      EXPECT_EQ(refused.body, "{\"error\":\"method not allowed\"}\n");
    }
  }
  // A multiset, so a path registered twice, or listed twice in the table, still shows up as a
  // difference.
  std::multiset<std::string> registered;
  for (const auto& route : engineRoutes(*s)) registered.emplace(route.path);
  EXPECT_EQ(registered, tablePaths);

  // Once a capture is in, the snapshot routes answer on the I/O thread.
  s->setSnapshotFn([](const base::Context&) -> base::Result<core::Snapshot> { return snapshotOf({}); });
  ASSERT_TRUE(s->captureSnapshot(base::Context()));
  for (const auto& r : routes::kRoutes) {
    if (r.engine != routes::Engine::snapshot) continue;
    SCOPED_TRACE(std::string(r.enginePath));
    EXPECT_FALSE(s->route(request("GET", std::string(r.enginePath))).blocks());
  }
}

TEST(Guards, HostOriginAndTokenRules) {
  struct {
    const char* host;
    bool ok;
  } hosts[] = {{"127.0.0.1:8877", true},    {"localhost:8877", true},
               {"LocalHost:8877", true},    {"[::1]:8877", true},
               {"127.9.9.9:8877", true},    {"127.0.0.1:08877", false},
               {"127.0.0.1", false},        {"192.168.1.10:8877", false},
               {"example.com:8877", false}, {"", false}};
  // Host must be localhost or a loopback address, matched case-insensitively, with the exact port
  // text. 08877 and a missing port are both refused.
  for (const auto& h : hosts) EXPECT_EQ(isExpectedHost(h.host, "8877"), h.ok) << h.host;

  // Origin must be http with a loopback host and the exact port. Scheme and host are matched
  // case-insensitively, and userinfo before the host is ignored. Without Origin, a same-origin
  // Referer passes; with neither header the answer is allowMissing. The literal origin "null" is
  // refused.
  struct {
    const char* origin;
    const char* referer;
    bool allowMissing;
    bool ok;
  } origins[] = {
      {"http://LOCALHOST:8877", "", false, true},
      {"https://localhost:8877", "", false, false},
      {"http://localhost", "", false, false},
      {"http://127.0.0.1:9999", "", false, false},
      {"null", "", false, false},
      {"", "http://127.0.0.1:8877/page?x", false, true},
      {"", "", true, true},
      {"", "", false, false},
      {"HTTP://127.0.0.1:8877", "", false, true},
      {"http://user@127.0.0.1:8877", "", false, true},
  };
  for (const auto& o : origins) {
    http::Request r = request("POST", "/api/baseline");
    if (*o.origin) r.headers.push_back({"Origin", o.origin});
    if (*o.referer) r.headers.push_back({"Referer", o.referer});
    EXPECT_EQ(isSameOrigin(r, o.allowMissing, "8877"), o.ok) << o.origin << " " << o.referer;
  }

  // Only equal strings pass: a length mismatch fails, and two empty tokens do not count as equal.
  EXPECT_TRUE(secureTokenEqual("abc", "abc"));
  EXPECT_FALSE(secureTokenEqual("abc", "abd"));
  EXPECT_FALSE(secureTokenEqual("abc", "ab"));
  EXPECT_FALSE(secureTokenEqual("", ""));

  // Cookie headers are found whatever the case of their name, and the first ostrel_action value
  // wins, with its surrounding quotes removed.
  http::Request cookies = request("POST", "/");
  cookies.headers = {{"Cookie", "x=1; ostrel_action=\"tok\"; ostrel_action=second"}, {"cookie", "ostrel_action=third"}};
  EXPECT_EQ(cookieValue(cookies, "ostrel_action"), "tok");
  EXPECT_EQ(actionCookie("abc"), "ostrel_action=abc; Path=/; HttpOnly; SameSite=Strict");
  // The semicolon and quote are dropped from the value, and the remaining value, which holds a
  // space, is quoted: a b;"c becomes "a bc".
  EXPECT_EQ(actionCookie("a b;\"c"), "ostrel_action=\"a bc\"; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Guards, OtherSitesAndTheirOneNavigation) {
  // When Sec-Fetch-Site is present it decides, ignoring case: same-site still counts as another
  // site, while same-origin and none do not. Otherwise Origin must be exactly our http origin,
  // with no path. A request with neither header is not from another site.
  struct {
    std::vector<http::HeaderField> headers;
    bool fromAnotherSite;
  } cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, true},         {{{"Sec-Fetch-Site", "Same-Site"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},       {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Origin", "http://127.0.0.1:8877"}}, false},     {{{"Origin", "http://localhost:8877"}}, false},
      {{{"Origin", "http://127.0.0.1:8878"}}, true},      {{{"Origin", "http://attacker.example:8877"}}, true},
      {{{"Origin", "https://127.0.0.1:8877"}}, true},     {{{"Origin", "null"}}, true},
      {{{"Origin", "http://127.0.0.1:8877/path"}}, true}, {{}, false},
  };
  for (const auto& c : cases) {
    http::Request r = request("GET", "/api/snapshot", c.headers);
    EXPECT_EQ(isFromAnotherSite(r, "8877"), c.fromAnotherSite)
        << (c.headers.empty() ? "" : c.headers[0].name + ": " + c.headers[0].value);
  }
  // Only a GET of / with Sec-Fetch-Mode navigate and Sec-Fetch-Dest document counts; any other
  // method, path, destination or mode fails.
  const std::vector<http::HeaderField> navigation = {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  EXPECT_TRUE(isTopLevelPageNavigation(request("GET", "/", navigation)));
  EXPECT_FALSE(isTopLevelPageNavigation(request("POST", "/", navigation)));
  EXPECT_FALSE(isTopLevelPageNavigation(request("GET", "/api/snapshot", navigation)));
  EXPECT_FALSE(
      isTopLevelPageNavigation(request("GET", "/", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}})));
  EXPECT_FALSE(isTopLevelPageNavigation(request("GET", "/", {{"Sec-Fetch-Mode", "no-cors"}})));
}

// The caller is judged after method and Host, before the token, and a refusal is
// recorded with who asked; the page gives such a caller no token.
TEST(Guards, TheCallerComesBeforeTheToken) {
  // The caller lookup is replaced by a stub that returns a fixed foreign caller, or fails when
  // lookupFails is set. The stub reads both by reference, so the test can change them between
  // requests.
  auto s = makeServer();
  collector::Caller stranger{
      .pid = 4242, .processName = "curl", .account = "mallory", .accountId = "1001", .groups = {}};
  bool lookupFails = false;
  s->setCallerLookup([&](const collector::ConnectionEnds&) -> base::Result<collector::Caller> {
    if (lookupFails) return base::fail("identify caller 127.0.0.1:5000: no socket of the machine matches");
    return stranger;
  });
  const std::vector<http::HeaderField> token = {{"X-Ostrel-Token", s->token()}};
  // GET on a guarded route and a foreign Host are both refused before the caller is looked up, so
  // neither leaves a timeline record.
  EXPECT_EQ(serve(*s, request("GET", "/api/baseline", token)).status, 405);
  EXPECT_EQ(serve(*s, request("POST", "/api/baseline", {{"Host", "evil:8877"}, token[0]})).status, 403);
  EXPECT_TRUE(s->timeline().list().empty()) << "method and Host failures come before the caller";

  // With a valid token or none at all, this caller gets the same 403, which shows the caller check
  // runs before the token check.
  for (const auto& headers : {token, std::vector<http::HeaderField>{}}) {
    auto refused = serve(*s, request("POST", "/api/actions/kill-process", headers));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.bodyText(), "{\"error\":\"caller is not allowed to change this machine\"}\n");
  }
  // Both refusals of the one caller in one record, counted.
  auto records = s->timeline().list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, "Medium");
  EXPECT_EQ(records[0].message,
            "Refused POST /api/actions/kill-process from mallory (PID 4242): caller is not allowed to change this "
            "machine. Seen 2 times this minute.");
  EXPECT_EQ(records[0].data, R"({"account":"mallory","pid":4242,"processName":"curl"})");

  // The page still loads for this caller but comes without the action cookie, and nothing is
  // recorded.
  auto page = serve(*s, request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  for (const auto& h : page.headers) EXPECT_NE(h.name, "Set-Cookie");
  EXPECT_EQ(s->timeline().list().size(), 1u) << "a page load is not a refusal worth recording";

  // If the lookup itself fails, the request is refused as well, and the newest record (list()[0])
  // speaks of an unidentified caller.
  lookupFails = true;
  EXPECT_EQ(serve(*s, request("POST", "/api/baseline", token)).status, 403);
  EXPECT_EQ(s->timeline().list()[0].message.rfind("Refused POST /api/baseline from an unidentified caller at ", 0), 0u);

  // The engine's own account passes on to the token check.
  lookupFails = false;
  // A caller running under the engine's own account passes the caller check and reaches the token
  // check, which answers 401 because no token is sent. The page then sets the cookie.
  stranger = s->engineAccount();
  EXPECT_EQ(serve(*s, request("POST", "/api/baseline")).status, 401);
  bool cookie = false;
  for (const auto& h : serve(*s, request("GET", "/")).headers) cookie = cookie || h.name == "Set-Cookie";
  EXPECT_TRUE(cookie);
}

TEST(ServerCapture, CachesAndSerialisesCaptures) {
  auto s = makeServer();
  // running counts captures in progress, and any entry while another is running sets overlap.
  // overlap staying 0 shows no two captures ran at once.
  std::atomic<int> running{0}, calls{0}, overlap{0};
  s->setSnapshotFn([&](const base::Context&) -> base::Result<core::Snapshot> {
    if (running.fetch_add(1) > 0) overlap = 1;
    std::this_thread::sleep_for(20ms);
    ++calls;
    running.fetch_sub(1);
    return snapshotOf({listener(80)});
  });
  EXPECT_FALSE(s->latestReady());
  std::thread a([&] { EXPECT_TRUE(s->latestSnapshot(base::Context())); });
  std::thread b([&] { EXPECT_TRUE(s->latestSnapshot(base::Context())); });
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GE(calls.load(), 1);
  // With a snapshot cached, latestSnapshot returns it without calling the capture function again,
  // and each capture added exactly one metrics entry.
  int before = calls;
  auto cached = s->latestSnapshot(base::Context());
  ASSERT_TRUE(cached);
  EXPECT_EQ(calls.load(), before) << "a cached snapshot is returned however old";
  EXPECT_EQ(s->metrics().list().size(), static_cast<size_t>(calls.load()));
  // rawJson is built once; a second call returns an equal value, ending with a newline after the
  // closing brace.
  auto raw = (*cached)->rawJson();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw, (*cached)->rawJson()) << "encoded once";
  EXPECT_TRUE(raw->ends_with("}\n"));
}

TEST(ServerCapture, HealthFollowsTheLastCapture) {
  auto s = makeServer();
  int64_t count = 0;
  // Each capture reports one more socket, so health shows which capture was last: 1 after the
  // first, 2 after the second.
  s->setSnapshotFn([&](const base::Context&) -> base::Result<core::Snapshot> {
    core::Snapshot snap = snapshotOf({});
    snap.metrics.socketCount = ++count;
    return snap;
  });
  auto health = [&] {
    http::Response resp;
    s->route(request("GET", "/api/health")).serve(request("GET", "/api/health"), resp);
    return resp.bodyText();
  };
  // Before any capture, health carries lastSnapshotMetrics as null. Repeated requests with no new
  // capture return identical bodies.
  std::string none = health();
  EXPECT_NE(none.find("\"lastSnapshotMetrics\":null"), std::string::npos) << none;
  ASSERT_TRUE(s->captureSnapshot(base::Context()));
  std::string first = health();
  EXPECT_NE(first.find("\"socket_count\":1"), std::string::npos) << first;
  EXPECT_EQ(health(), first);
  ASSERT_TRUE(s->captureSnapshot(base::Context()));
  std::string second = health();
  EXPECT_NE(second.find("\"socket_count\":2"), std::string::npos) << second;
}

TEST(ServerSampler, EventsFollowTheLastSuccess) {
  auto s = makeServer();
  // A failed first capture leaves no reference, and the first success only sets one. The middle
  // failure is skipped, so the last snapshot is compared with the third: 8080 closed and 9000
  // opened. Per the expected records, the 8080 listener on all interfaces is High and the other
  // two events are Info.
  std::vector<base::Result<core::Snapshot>> script = {
      base::fail("initial boom"),
      snapshotOf({listener(80)}),                              // first success: no events
      snapshotOf({listener(80), listener(8080)}),              // opened 8080, all interfaces: High
      base::fail("boom"),                                      // keeps the reference
      snapshotOf({listener(80), listener(9000, "loopback")}),  // closed 8080, opened 9000
  };
  auto sub = s->subscribe();
  sampleScript(*s, std::move(script));
  // The timeline lists newest first and records the last capture in comparison order, closing
  // before opening. The stream below sends the new listener first.
  std::vector<std::string> records;
  for (const auto& r : s->timeline().list()) records.push_back(r.severity + " " + r.message);
  EXPECT_EQ(records, (std::vector<std::string>{
                         "Info socket_opened TCP/9000 (server).",
                         "Info socket_closed TCP/8080 (server).",
                         "High socket_opened TCP/8080 (server).",
                     }));
  // Only each frame's "event:" line is kept; take returns empty once the queue is drained.
  std::vector<std::string> frames;
  while (auto f = sub.queue->take()) frames.push_back((**f).substr(0, (**f).find('\n')));
  // Within a capture the new listener goes out before the closing.
  EXPECT_EQ(frames, (std::vector<std::string>{"event: socket_opened", "event: socket_opened", "event: socket_closed"}));
  // Unsubscribing removes the stream from the server's count.
  sub.unsubscribe();
  EXPECT_EQ(s->subscriberCount(), 0u);
}

TEST(ServerStreams, AFullQueueDropsForThatStreamOnlyAndThenSaysHowManyItLost) {
  auto s = makeServer();
  auto slow = s->subscribe();
  auto fast = s->subscribe();
  // Both streams receive 70 events. fast reads each one at once while slow reads none, so only
  // slow's queue fills and overflows.
  core::Event e{"socket_opened", base::nowUtc(), listener(1), "", "", "fp"};
  for (int i = 0; i < 70; ++i) {
    s->publish(e);
    fast.queue->take();
  }
  // The capacity is 64, as the reads below show, so slow holds 64 frames and lost 6 of the 70;
  // fast's queue is empty.
  EXPECT_EQ(slow.queue->size(), http::EventQueue::kCapacity);
  EXPECT_EQ(fast.queue->size(), 0u);
  // Each frame is a server-sent event: an "event:" line, a "data:" line with the JSON, and a blank
  // line.
  auto frame = slow.queue->take();
  ASSERT_TRUE(frame);
  EXPECT_TRUE((*frame)->starts_with("event: socket_opened\ndata: {\"type\":\"socket_opened\""));
  EXPECT_TRUE((*frame)->ends_with("}\n\n"));
  // The room the read made holds the notice, behind the 63 events queued before the
  // loss; what comes after it is queued as before, and the bound stays.
  EXPECT_EQ(slow.queue->size(), http::EventQueue::kCapacity);
  std::vector<std::string> rest;
  while (auto f = slow.queue->take()) rest.push_back(**f);
  ASSERT_EQ(rest.size(), 64u);
  EXPECT_EQ(rest[62].substr(0, 20), "event: socket_opened");
  EXPECT_EQ(rest[63], "event: events_dropped\ndata: {\"type\":\"events_dropped\",\"count\":6}\n\n");
  // Once the notice is queued the loss count starts over: the next event goes in normally with no
  // second notice.
  s->publish(e);
  auto after = slow.queue->take();
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)->starts_with("event: socket_opened\n")) << "one notice per loss";
  EXPECT_FALSE(slow.queue->take());
}

TEST(ServerSampler, OfABatchTooLargeForAStreamTheNewListenersGoFirst) {
  auto s = makeServer();
  std::vector<core::Socket> connections;
  // 70 established loopback connections form the reference. The next capture drops all of them and
  // adds one listener, 71 events in all.
  for (int port = 40000; port < 40070; ++port) {
    core::Socket c = listener(port, "loopback");
    c.state = "ESTABLISHED";
    c.remotePort = 443;
    connections.push_back(c);
  }
  std::vector<base::Result<core::Snapshot>> script = {
      snapshotOf(connections),       // the reference
      snapshotOf({listener(8443)}),  // 70 closings and one new listener
  };
  auto sub = s->subscribe();
  sampleScript(*s, std::move(script));
  std::vector<std::string> frames;
  while (auto f = sub.queue->take()) frames.push_back(**f);
  // The queue takes the listener and 63 closings, 64 frames, and drops 7 closings. The notice
  // enters once the first take frees a slot, so 65 frames are read.
  ASSERT_EQ(frames.size(), 65u);
  EXPECT_TRUE(frames[0].starts_with("event: socket_opened\n")) << frames[0];
  EXPECT_NE(frames[0].find("\"local_port\":8443"), std::string::npos) << frames[0];
  for (size_t i = 1; i < 64; ++i) EXPECT_TRUE(frames[i].starts_with("event: socket_closed\n")) << frames[i];
  EXPECT_EQ(frames[64], "event: events_dropped\ndata: {\"type\":\"events_dropped\",\"count\":7}\n\n");
  // The timeline keeps every record, in the order of the comparison.
  EXPECT_EQ(s->timeline().list().size(), 71u);
}

TEST(History, BoundsAndOrder) {
  // EventBuffer keeps the newest 200 records. After 201 adds the oldest, "0", is gone, and list()
  // runs newest first, from 200 down to 1.
  EventBuffer timeline(200);
  for (int i = 0; i < 201; ++i) timeline.add("t", "Info", std::to_string(i));
  auto list = timeline.list();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().message, "200");
  EXPECT_EQ(list.back().message, "1");
  // MetricsBuffer keeps the newest 120 entries the same way. last() is empty before any add and
  // the newest entry afterwards, while list() ends with the oldest entry kept, socketCount 1.
  MetricsBuffer metrics(120);
  EXPECT_FALSE(metrics.last());
  for (int i = 0; i < 121; ++i) {
    core::SnapshotMetrics m;
    m.socketCount = i;
    metrics.add(m);
  }
  EXPECT_EQ(metrics.list().size(), 120u);
  EXPECT_EQ(metrics.last()->socketCount, 120);
  EXPECT_EQ(metrics.list().back().socketCount, 1);
  base::JsonWriter w;
  // Empty data is written as null, and non-empty data is embedded as raw JSON rather than as a
  // string. Keys come out in alphabetical order, and a zero Time prints as the Unix epoch.
  writeTimelineRecord(w, TimelineRecord{base::Time{}, "m", "High", "socket", ""});
  EXPECT_EQ(w.take(),
            R"({"atUtc":"1970-01-01T00:00:00Z","data":null,"message":"m","severity":"High","type":"socket"})");
  base::JsonWriter withData;
  writeTimelineRecord(withData, TimelineRecord{base::Time{}, "m", "High", "action", R"({"pid":7})"});
  EXPECT_EQ(withData.take(),
            R"({"atUtc":"1970-01-01T00:00:00Z","data":{"pid":7},"message":"m","severity":"High","type":"action"})");
}

TEST(SocketEventMessage, Form) {
  // The protocol is upper-cased, and an empty process name still leaves empty parentheses.
  core::Event e{"socket_closed", {}, listener(8080), "", "", ""};
  e.socket.protocol = "udp";
  e.socket.processName = "";
  EXPECT_EQ(socketEventMessage(e), "socket_closed UDP/8080 ().");
}

}  // namespace
}  // namespace ostrel::server
