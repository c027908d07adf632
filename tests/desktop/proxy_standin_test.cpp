// The proxy against a scripted stand-in engine, for what a real engine will not do on
// demand: refusals, oversized bodies, broken streams, silence.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/proxy.h"
#include "recording_writer.h"
#include "standin_server.h"
#include "support/http_client_posix.h"

using namespace std::chrono_literals;
using ostrel::desktop::newServiceProxy;
using ostrel::desktop::ServiceProxy;
using ostrel::testing::pageRequest;
using ostrel::testing::RecordingWriter;
using ostrel::testing::SeenRequest;
using ostrel::testing::StandInServer;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCookieLine =
    "Set-Cookie: ostrel_action=0123456789abcdef0123456789abcdef; Path=/; HttpOnly; SameSite=Strict";

// An engine stand-in that is healthy, hands out the cookie at "/" and answers every
// other path through `rest`.
StandInServer::Script healthyEngine(std::function<void(const SeenRequest&, StandInServer::Connection&)> rest) {
  return [rest](const SeenRequest& r, StandInServer::Connection& c) {
    if (r.target == "/api/health") return c.reply(200, "{\"status\":\"ok\"}\n");
    if (r.target == "/") return c.reply(200, "<html></html>", "text/html; charset=utf-8", {kCookieLine});
    rest(r, c);
  };
}

// A proxy for the stand-in whose supervision never starts anything real.
std::unique_ptr<ServiceProxy> proxyFor(const std::string& baseUrl) {
  // Every proxy in these tests gets a startSibling that fails with "no sibling engine in this
  // test". Where supervision would have to start an engine, that message is what the page gets, as
  // the unreachable tests expect.
  auto proxy = newServiceProxy(baseUrl);
  proxy->startSibling = [] { return ostrel::base::fail("no sibling engine in this test"); };
  proxy->healthWindow = 400ms;
  return proxy;
}

// Runs one page request to completion on the calling thread and hands back the writer, so status,
// headers, body and pieces can be read afterwards.
RecordingWriter serve(ServiceProxy& proxy, ostrel::desktop::PageRequest r) {
  RecordingWriter w;
  proxy.serveHttp(w, r);
  return w;
}

TEST(ProxyRequests, ReadsAndWritesCarryTheEnginesHostAndNothingOfThePage) {
  StandInServer engine(healthyEngine([](const SeenRequest&, StandInServer::Connection& c) { c.reply(200, "{}\n"); }));
  auto proxy = proxyFor(engine.baseUrl());

  // Each of these page headers must stay on the page's side: its own cookie, a custom header and
  // the app's Origin. None of them may reach the engine.
  auto read = pageRequest("GET", "/service/metrics");
  read.headers = {{"Cookie", "page=1"}, {"X-Page", "1"}, {"Origin", "ostrel://app"}};
  EXPECT_EQ(serve(*proxy, read).status(), 200);

  // A write under /service/actions, sent as text/plain; the engine must see application/json and
  // the body unchanged.
  auto write = pageRequest("POST", "/service/actions/kill-process", "", R"({"pid":42})");
  write.headers = read.headers;
  write.headers.push_back({"Content-Type", "text/plain"});
  EXPECT_EQ(serve(*proxy, write).status(), 200);
  EXPECT_EQ(serve(*proxy, pageRequest("GET", "/service/metrics")).status(), 200);

  auto seen = engine.requests();
  std::vector<std::string> targets;
  // The requests are flattened to "METHOD target" so the order can be compared in one expectation,
  // supervision's own health and cookie fetches included.
  for (const auto& r : seen) targets.push_back(r.method + " " + r.target);
  // A read that succeeds needs no supervision; the write supervises first and fetches
  // the cookie once.
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/metrics", "GET /api/health", "GET /",
                                               "POST /api/actions/kill-process", "GET /api/metrics"}));
  // This holds for every forwarded request, including the ones supervision makes on its own.
  for (const auto& r : seen) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.header("Host"), engine.address());
    EXPECT_FALSE(r.has("X-Page"));
    EXPECT_EQ(r.header("Cookie").find("page=1"), std::string::npos);
  }
  // The first metrics read goes out before any supervision has run, so the jar is still empty.
  EXPECT_FALSE(seen[0].has("Cookie")) << "no cookie before the first supervision";
  // Index 3 is the POST in the order checked above; it gets the engine's own origin and a JSON
  // type, whatever the page sent.
  const SeenRequest& post = seen[3];
  EXPECT_EQ(post.header("Origin"), "http://" + engine.address());
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Cookie"), "ostrel_action=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(post.body, R"({"pid":42})");
  // The later read carries the cookie that the write's supervision stored, but a read gets no
  // Origin header.
  EXPECT_EQ(seen[4].header("Cookie"), "ostrel_action=0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(seen[4].has("Origin"));
}

// An engine whose token changes at every visit to "/", as after each restart; a write
// passes only with the newest cookie.
struct RestartingEngine {
  std::mutex mu;
  int visits = 0;
  std::atomic<bool> refuseAll{false};
  // The name=value form the proxy should send back after the latest visit to "/". For example,
  // after two visits it is "ostrel_action=token-2".
  std::string cookie() {
    std::lock_guard lock(mu);
    return "ostrel_action=token-" + std::to_string(visits);
  }
  StandInServer::Script script() {
    return [this](const SeenRequest& r, StandInServer::Connection& c) {
      if (r.target == "/api/health") return c.reply(200, "{\"status\":\"ok\"}\n");
      if (r.target == "/") {
        std::string line;
        {
          std::lock_guard lock(mu);
          ++visits;
          line = "Set-Cookie: ostrel_action=token-" + std::to_string(visits) + "; Path=/; HttpOnly";
        }
        return c.reply(200, "<html></html>", "text/html; charset=utf-8", {line});
      }
      // Metrics always answers 401. This shows that a refused read is relayed as it is, with no
      // cookie fetch and no retry.
      if (r.target == "/api/metrics") return c.reply(401, "{\"error\":\"not guarded, but says 401\"}\n");
      // Any other path passes only if the whole Cookie header equals the newest token and
      // refuseAll is off. A stale token, or any extra cookie in the header, fails.
      bool current = r.header("Cookie") == cookie() && !refuseAll;
      if (!current) return c.reply(401, "{\"error\":\"missing or invalid action token\"}\n");
      // The answer echoes the body's byte count, so the test can tell the retried body arrived
      // whole.
      c.reply(200, "{\"got\":" + std::to_string(r.body.size()) + "}\n");
    };
  }
};

// The Cookie header is appended when present, so each entry shows which token that request
// carried.
std::vector<std::string> targetsOf(const std::vector<SeenRequest>& seen) {
  std::vector<std::string> out;
  for (const auto& r : seen)
    out.push_back(r.method + " " + r.target + (r.has("Cookie") ? " " + r.header("Cookie") : ""));
  return out;
}

// Trace: the first write runs health, then "/" (visits=1, token-1), then a POST with token-1,
// which passes. The test then bumps visits to 2. The second write goes out with token-1 and gets
// 401. The proxy then fetches "/" (visits=3, token-3) and resends with token-3, which passes. No
// health check runs before the second write.
TEST(ProxyRequests, AWriteRefusedForItsCookieFetchesAFreshOneAndIsSentOnceMore) {
  RestartingEngine state;
  StandInServer engine(state.script());
  auto proxy = proxyFor(engine.baseUrl());
  // Bytes a re-encoding would change: the retry must carry exactly these.
  const std::string body = "{\"pid\":42, \"note\":\"caf\xc3\xa9\"}\r\n  ";

  // Supervision fetched token-1; then the engine moves on to a new token, and the one
  // in the jar no longer passes.
  ASSERT_EQ(serve(*proxy, pageRequest("POST", "/service/actions/kill-process", "", body)).status(), 200);
  {
    std::lock_guard lock(state.mu);
    ++state.visits;
  }
  RecordingWriter w = serve(*proxy, pageRequest("POST", "/service/actions/kill-process", "", body));
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"got\":" + std::to_string(body.size()) + "}\n");
  auto seen = engine.requests();
  EXPECT_EQ(targetsOf(seen), (std::vector<std::string>{
                                 "GET /api/health",
                                 "GET /",
                                 "POST /api/actions/kill-process ostrel_action=token-1",
                                 "POST /api/actions/kill-process ostrel_action=token-1",
                                 "GET / ostrel_action=token-1",
                                 "POST /api/actions/kill-process ostrel_action=token-3",
                             }));
  ASSERT_EQ(seen.size(), 6u);
  // Indices 2, 3 and 5 are the three POSTs. The retry must carry the same bytes and Origin as a
  // first attempt.
  for (size_t i : {2u, 3u, 5u}) {
    EXPECT_EQ(seen[i].body, body) << i;
    EXPECT_EQ(seen[i].header("Origin"), "http://" + engine.address()) << i;
  }

  // Refused again with the fresh cookie: that answer reaches the page, and nothing is
  // tried a third time.
  state.refuseAll = true;
  // Here the POST with token-3 gets 401. "/" hands out token-4, and the one retry with it gets 401
  // as well, so that 401 and its body are relayed.
  const size_t before = engine.requests().size();
  RecordingWriter refused = serve(*proxy, pageRequest("POST", "/service/baseline", "", "{}"));
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body(), "{\"error\":\"missing or invalid action token\"}\n");
  auto after = targetsOf(engine.requests());
  // `before` is cast so it can be added to an iterator; only the requests made by this write are
  // compared.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
            (std::vector<std::string>{"POST /api/baseline ostrel_action=token-3", "GET / ostrel_action=token-3",
                                      "POST /api/baseline ostrel_action=token-4"}));

  // A read is not guarded: whatever it answers is relayed once, with no cookie fetch.
  const size_t beforeRead = engine.requests().size();
  RecordingWriter read = serve(*proxy, pageRequest("GET", "/service/metrics"));
  EXPECT_EQ(read.status(), 401);
  // Exactly one more request: the 401 from metrics brings neither a cookie fetch nor a second try.
  EXPECT_EQ(engine.requests().size(), beforeRead + 1);
}

// The limits seen here: a request body is cut to 1 MiB (1048576 bytes) and an engine answer to 8
// MiB (8388608 bytes). The response cap holds for both a read and a write.
TEST(ProxyRequests, BodiesAreCappedOnTheWayInAndOut) {
  const std::string nineMiB(9 << 20, 'x');
  StandInServer engine(healthyEngine([&](const SeenRequest& r, StandInServer::Connection& c) {
    if (r.target == "/api/baseline") return c.reply(200, "{\"got\":" + std::to_string(r.body.size()) + "}\n");
    c.reply(200, nineMiB);
  }));
  auto proxy = proxyFor(engine.baseUrl());

  std::string twoMiB(2 << 20, 'a');
  // The last byte that may pass is marked with 'z', so the comparison shows the cut keeps exactly
  // the first 1048576 bytes, not one fewer.
  twoMiB[(1 << 20) - 1] = 'z';
  RecordingWriter w = serve(*proxy, pageRequest("POST", "/service/baseline", "", twoMiB));
  EXPECT_EQ(w.body(), "{\"got\":1048576}\n");
  auto seen = engine.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body, twoMiB.substr(0, 1 << 20));

  EXPECT_EQ(serve(*proxy, pageRequest("GET", "/service/raw-snapshot")).body().size(), size_t{8} << 20);
  EXPECT_EQ(serve(*proxy, pageRequest("POST", "/service/actions/block-port", "", "{}")).body().size(), size_t{8} << 20);
}

// Each case asserts Content-Type application/json, even where the engine sent text/plain. Metrics
// relays the engine's status and body as written. Snapshot-summary and events keep the engine's
// status but replace the body with the proxy's own message naming it.
TEST(ProxyRequests, EngineRefusalsAndFailuresReachThePageAsTheEngineWroteThem) {
  StandInServer engine(healthyEngine([](const SeenRequest& r, StandInServer::Connection& c) {
    if (r.target == "/api/actions/block-port")
      return c.reply(403, "{\"error\":\"cross-origin requests are not allowed\"}\n");
    if (r.target == "/api/metrics") return c.reply(500, "capture failed\n", "text/plain; charset=utf-8");
    if (r.target == "/snapshot") return c.reply(500, "collector broke\n", "text/plain; charset=utf-8");
    if (r.target == "/events") return c.reply(404, "404 page not found\n", "text/plain; charset=utf-8");
    c.reply(404, "404 page not found\n", "text/plain; charset=utf-8");
  }));
  auto proxy = proxyFor(engine.baseUrl());

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/service/actions/block-port", 403, "{\"error\":\"cross-origin requests are not allowed\"}\n"},
      {"GET", "/service/metrics", 500, "capture failed\n"},
      {"GET", "/service/snapshot-summary", 500, "{\"error\":\"snapshot request returned 500\"}\n"},
      {"GET", "/service/events", 404, "{\"error\":\"event stream returned 404\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingWriter w = serve(*proxy, pageRequest(c.method, c.path));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body);
  }
}

// The history reads carry the page's filters to the engine, and whatever the engine
// says, a refused filter or history that is off, comes back as it said it.
TEST(ProxyRequests, HistoryReadsTakeThePagesQueryAlongAndRelayTheAnswer) {
  const std::string page = std::string(R"({"entries":[],"nextCursor":null})") + "\n";
  const std::string refused = std::string(R"({"error":"invalid parameter \"port\": out of range"})") + "\n";
  const std::string off = std::string(R"({"error":"history is off"})") + "\n";
  StandInServer engine(healthyEngine([&](const SeenRequest& r, StandInServer::Connection& c) {
    // Any listeners request answers 503, whatever its query, and this check runs before the port
    // check.
    if (r.target.starts_with("/api/history/listeners")) return c.reply(503, off);
    // Only a target ending in "port=0" is refused, so the longer port=4444 query still gets the
    // page.
    if (r.target.ends_with("port=0")) return c.reply(400, refused);
    c.reply(200, page);
  }));
  auto proxy = proxyFor(engine.baseUrl());

  struct Case {
    std::string path, query;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/service/history", "", "/api/history", 200, page},
      {"/service/history", "port=4444&protocol=tcp&since=24h&cursor=12345",
       "/api/history?port=4444&protocol=tcp&since=24h&cursor=12345", 200, page},
      {"/service/history/endpoints", "process=my+app&since=2026-12-16T10%3A00%3A00Z",
       "/api/history/endpoints?process=my+app&since=2026-12-16T10%3A00%3A00Z", 200, page},
      {"/service/history", "port=0", "/api/history?port=0", 400, refused},
      {"/service/history/listeners", "since=7d&until=1h", "/api/history/listeners?since=7d&until=1h", 503, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    RecordingWriter w = serve(*proxy, pageRequest("GET", c.path, c.query));
    EXPECT_EQ(engine.requests().back().target, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(ProxyRequests, ASnapshotThatIsNotJSONIsABadGateway) {
  // Each body fails the proxy's reading of a snapshot: text that is not JSON, or JSON it rejects
  // (sockets as an object, a fractional socket_count, a top-level array). All four give the same
  // 502 message.
  for (std::string body : {"not json", "{\"sockets\":{}}", "{\"metrics\":{\"socket_count\":1.5}}", "[1]"}) {
    SCOPED_TRACE(body);
    StandInServer engine(healthyEngine([&](const SeenRequest&, StandInServer::Connection& c) { c.reply(200, body); }));
    auto proxy = proxyFor(engine.baseUrl());
    RecordingWriter w = serve(*proxy, pageRequest("GET", "/service/snapshot-summary"));
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(w.body(), "{\"error\":\"snapshot response was not valid JSON\"}\n");
  }
}

// The relay writes each line, newline included, as its own piece. A line with no newline that is
// cut off by the stream's end still goes out as a last piece.
TEST(ProxyEventRelay, AStreamThatEndsMidLineDeliversItsLastPiece) {
  struct Case {
    std::string name;
    std::string wire;  // after the head
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"closed after a partial line", ": connected\n\nevent: socket_opened\ndata: {\"a\":1}\n\ndata: par", false},
      {"chunked, broken off", "20\r\n: connected\n\nevent: x\ndata: one\n\r\n7\r\ndata: p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer engine(healthyEngine([&](const SeenRequest&, StandInServer::Connection& conn) {
      // The head is written by hand, so the body can end without a proper terminator.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
      head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
      conn.send(head + c.wire);
    }));
    auto proxy = proxyFor(engine.baseUrl());
    RecordingWriter w = serve(*proxy, pageRequest("GET", "/service/events"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
    std::vector<std::string> expect;
    if (c.chunked)
      expect = {": connected\n", "\n", "event: x\n", "data: one\n", "data: p"};
    else
      expect = {": connected\n", "\n", "event: socket_opened\n", "data: {\"a\":1}\n", "\n", "data: par"};
    EXPECT_EQ(w.pieces(), expect);
  }
}

TEST(ProxyEventRelay, AResponseThatCannotBeFlushedRefusesToStream) {
  StandInServer engine(healthyEngine([](const SeenRequest&, StandInServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n: connected\n\n");
    c.waitForHangUp(5s);
  }));
  auto proxy = proxyFor(engine.baseUrl());
  // A writer built with false is one that cannot flush. The proxy must then answer 500 in JSON
  // instead of relaying events. That answer still carries the no-cache and keep-alive headers.
  RecordingWriter w(false);
  proxy->serveHttp(w, pageRequest("GET", "/service/events"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"streaming unsupported\"}\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header("Connection"), "keep-alive");
}

TEST(ProxyEventRelay, APageThatLeavesEndsTheEngineStream) {
  std::atomic<bool> hungUp{false};
  StandInServer engine(healthyEngine([&](const SeenRequest&, StandInServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n: connected\n\n");
    hungUp = c.waitForHangUp(10s);
  }));
  auto proxy = proxyFor(engine.baseUrl());
  RecordingWriter w;
  auto page = pageRequest("GET", "/service/events");
  // The page's context can be cancelled, and serveHttp runs on its own thread so this thread can
  // cancel it mid-stream.
  page.context = ostrel::base::Context().withCancel();
  std::thread relay([&] { proxy->serveHttp(w, page); });
  // Waits until the first event has actually been flushed to the page, so the cancel lands while
  // the relay is streaming.
  ASSERT_TRUE(w.waitForFlushed(": connected\n\n", 5s));
  auto cancelledAt = Clock::now();
  page.context.cancel();
  relay.join();
  EXPECT_LT(Clock::now() - cancelledAt, 1s);
  for (int i = 0; i < 40 && !hungUp; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(hungUp) << "the engine saw the relay hang up";
}

// An engine that accepts and then says nothing.
StandInServer::Script silentEngine(std::atomic<bool>& stop) {
  // The script holds the connection open without writing, checking every 50ms for stop or a
  // hang-up, so only the proxy's own timeout or cancel can end the request.
  return [&stop](const SeenRequest&, StandInServer::Connection& c) {
    while (!stop && !c.waitForHangUp(50ms)) {
    }
  };
}

TEST(ProxyTimeouts, AnEngineThatStopsAnsweringTimesOutAfterFiveSeconds) {
  std::atomic<bool> stop{false};
  StandInServer engine(silentEngine(stop));
  auto proxy = proxyFor(engine.baseUrl());
  auto start = Clock::now();
  auto answer = proxy->getOnce(ostrel::base::Context(), "/api/metrics");
  auto took = Clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Ostrel service is not reachable");
  // The allowed window is 4.9s to 7s around the five-second limit. A request that gets no head
  // fails with the generic unreachable message.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);

  // The time-out also covers the body: a head and then silence fails the read.
  StandInServer slowBody([&](const SeenRequest&, StandInServer::Connection& c) {
    // The head promises 100 bytes but only 10 follow. The body read must also time out, and its
    // error names a timeout.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    while (!stop && !c.waitForHangUp(50ms)) {
    }
  });
  auto slow = proxyFor(slowBody.baseUrl());
  start = Clock::now();
  auto partial = slow->getOnce(ostrel::base::Context(), "/api/metrics");
  took = Clock::now() - start;
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message().find("timeout"), std::string::npos) << partial.error().message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  // Setting stop lets both scripts' wait loops end, so their connections can close.
  stop = true;
}

TEST(ProxyTimeouts, AnAbandonedPageRequestAbandonsItsEngineRequest) {
  std::atomic<bool> stop{false};
  StandInServer engine(silentEngine(stop));
  auto proxy = proxyFor(engine.baseUrl());
  // Cancelled after 300ms; getOnce must return within 2s, well before the five-second timeout
  // would.
  auto ctx = ostrel::base::Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto answer = proxy->getOnce(ctx, "/api/metrics");
  EXPECT_LT(Clock::now() - start, 2s);
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Ostrel service is not reachable");

  // A write relay that is abandoned while the engine works gives up as well.
  RecordingWriter w;
  auto page = pageRequest("POST", "/service/baseline", "", "{}");
  page.context = ostrel::base::Context().withCancel();
  // With started set, serveHttp goes straight to the engine, so the cancel hits the write itself,
  // and the page gets 503 with the unreachable message.
  proxy->started = true;  // supervision has already confirmed this engine
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    page.context.cancel();
  });
  start = Clock::now();
  proxy->serveHttp(w, page);
  EXPECT_LT(Clock::now() - start, 2s);
  late.join();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"Ostrel service is not reachable\"}\n");
  stop = true;
}

TEST(ProxyUnreachable, WithoutAnEngineReadsWritesAndEventsSayWhy) {
  int port = ostrel::testing::freeLoopbackPort();
  auto proxy = proxyFor("http://127.0.0.1:" + std::to_string(port));
  struct Case {
    std::string method, path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/service/metrics", "{\"error\":\"Ostrel service is not reachable\"}\n"},
      {"GET", "/service/snapshot-summary", "{\"error\":\"Ostrel service is not reachable\"}\n"},
      {"POST", "/service/baseline", "{\"error\":\"no sibling engine in this test\"}\n"},
      {"GET", "/service/events", "{\"error\":\"no sibling engine in this test\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w = serve(*proxy, pageRequest(c.method, c.path));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(ProxyUnreachable, AReadRetriesOnceWhenSupervisionBringsAnEngineUp) {
  int port = ostrel::testing::freeLoopbackPort();
  auto proxy = proxyFor("http://127.0.0.1:" + std::to_string(port));
  std::unique_ptr<StandInServer> engine;
  int starts = 0;
  proxy->startSibling = [&]() -> ostrel::base::Result<std::shared_ptr<ostrel::desktop::ChildProcess>> {
    ++starts;
    engine = std::make_unique<StandInServer>(
        healthyEngine([](const SeenRequest&, StandInServer::Connection& c) { c.reply(200, "{\"metrics\":[]}\n"); }),
        port);
    return std::shared_ptr<ostrel::desktop::ChildProcess>();
  };
  RecordingWriter w = serve(*proxy, pageRequest("GET", "/service/metrics"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"metrics\":[]}\n");
  EXPECT_EQ(starts, 1);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->count("/api/metrics"), 1u);
  // Supervision's "/" fetch is the only visit there; the retried read does not fetch the cookie
  // again.
  EXPECT_EQ(engine->count("/"), 1u) << "the cookie is fetched by the supervision";
}

// A peer on the engine's port that sends an answer nobody asked for, right behind the
// one asked for or a moment later, never has it taken as the answer to the next read:
// the connection it came on is not kept, and the next read goes over a new one.
TEST(ProxyKeptConnections, BytesTheEngineSentUnaskedAreNeverTheNextAnswer) {
  // Content-Length 16 counts `{"metrics":[1]}` plus its newline. The unasked answer's 19 counts
  // `{"metrics":"fake"}` plus its newline.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
      "{\"metrics\":[1]}\n";
  const std::string unasked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n"
      "{\"metrics\":\"fake\"}\n";
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "right behind the answer" : "a moment after the answer");
    std::atomic<int> reads{0};
    StandInServer engine(healthyEngine([&](const SeenRequest& r, StandInServer::Connection& c) {
      if (r.target != "/api/metrics") return c.reply(404, "{}");
      // Only the first metrics read gets the trick; every later one gets [2]. A second answer of
      // [1] or "fake" would mean leftover bytes were taken as the reply.
      if (reads++ > 0) return c.reply(200, "{\"metrics\":[2]}\n");
      if (atOnce) {
        c.send(answer + unasked);
      } else {
        c.send(answer);
        // The unasked answer arrives 200ms after the real one, while the connection may already be
        // idle in the proxy.
        std::this_thread::sleep_for(200ms);
        c.send(unasked);
      }
      c.waitForHangUp(10s);  // the connection stays open as long as the client keeps it
    }));
    auto proxy = proxyFor(engine.baseUrl());
    RecordingWriter first = serve(*proxy, pageRequest("GET", "/service/metrics"));
    EXPECT_EQ(first.body(), "{\"metrics\":[1]}\n");
    // 500ms gives the delayed unasked bytes time to arrive before the second read starts.
    std::this_thread::sleep_for(500ms);
    RecordingWriter second = serve(*proxy, pageRequest("GET", "/service/metrics"));
    EXPECT_EQ(second.status(), 200);
    EXPECT_EQ(second.body(), "{\"metrics\":[2]}\n");
    EXPECT_EQ(engine.count("/api/metrics"), 2u);
  }
}

}  // namespace
