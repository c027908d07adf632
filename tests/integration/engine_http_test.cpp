// The engine as a user meets it: `serve` as a process, spoken to over real HTTP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/sockets_posix.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::EngineProcess;
using ostrel::testing::HttpConnection;
using ostrel::testing::httpRequest;
using ostrel::testing::requestText;

namespace {

// One engine serves every test of the suite; its page path does not exist, so the built-in page is
// served.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine = new EngineProcess(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  static int port() { return engine->port(); }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port()); }
  // Fetches the page and returns the 32 characters after the first '=' of its Set-Cookie.
  static std::string token() {
    auto page = httpRequest(port(), "GET", "/");
    std::string cookie = page.header("Set-Cookie");
    return cookie.substr(cookie.find('=') + 1, 32);
  }
  static EngineProcess* engine;
};
EngineProcess* Engine::engine = nullptr;

TEST_F(Engine, HealthDescribesTheEngine) {
  auto reply = httpRequest(port(), "GET", "/api/health");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  ASSERT_TRUE(reply.body.ends_with("}\n"));
  auto h = json::parse(reply.body).as_object();
  // Boost.JSON objects keep insertion order, so comparing this list checks both the key set and
  // its alphabetical order.
  std::vector<std::string> keys;
  for (const auto& kv : h) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "collector_destroy_notices", "collector_destroy_reason",
                                            "collector_events_lost", "collector_mode", "collector_reason", "config",
                                            "eventsLog", "history", "lastSnapshotMetrics", "name", "port",
                                            "startedAtUtc", "started_at", "status", "textfile"}));
  EXPECT_EQ(h.at("config").at("interval").as_string(), "100ms");
  // Neither was asked for.
  EXPECT_TRUE(h.at("eventsLog").is_null());
  EXPECT_TRUE(h.at("textfile").is_null());
  // The port is reported as a string.
  EXPECT_EQ(h.at("port").as_string(), std::to_string(port()));
  // The two start-time keys carry the same value.
  EXPECT_EQ(h.at("startedAtUtc"), h.at("started_at"));
  EXPECT_EQ(reply.body.find(token()), std::string::npos) << "the token is never part of health";
}

TEST_F(Engine, SnapshotRoutesAndTheTimeline) {
  // Bound on all interfaces so its scope shows as AllInterfaces.
  auto listener = ostrel::testing::TestSocket::tcpListener("0.0.0.0");
  // Gives the sampler time to see the new listener.
  std::this_thread::sleep_for(400ms);
  auto raw = httpRequest(port(), "GET", "/snapshot");
  ASSERT_EQ(raw.status, 200);
  auto snap = json::parse(raw.body).as_object();
  EXPECT_EQ(snap.at("platform").as_string(), "linux");

  auto view = json::parse(httpRequest(port(), "GET", "/api/snapshot").body).as_object();
  bool found = false;
  for (const auto& e : view.at("endpoints").as_array()) {
    const auto& o = e.as_object();
    // The default view lists only listeners.
    EXPECT_TRUE(o.at("State").as_string() == "LISTENING");
    // Ours is found by its port and this test process's pid.
    if (o.at("Port").as_int64() == listener.port() && o.at("Pid").as_int64() == getpid()) {
      found = true;
      EXPECT_EQ(o.at("BindingScope").as_string(), "AllInterfaces");
    }
  }
  EXPECT_TRUE(found);
  auto all = json::parse(httpRequest(port(), "GET", "/api/snapshot?listenersOnly=false").body).as_object();
  // Without the listeners-only filter the list can only be the same or longer.
  EXPECT_GE(all.at("endpoints").as_array().size(), view.at("endpoints").as_array().size());

  auto timeline = json::parse(httpRequest(port(), "GET", "/api/timeline").body).as_object();
  // The sampler may have recorded socket changes of the machine since; the reads above
  // recorded a snapshot entry.
  const json::object* read = nullptr;
  for (const auto& e : timeline.at("events").as_array()) {
    // The first snapshot entry; socket changes seen by the sampler may precede it.
    if (e.at("type") == "snapshot") {
      read = &e.as_object();
      break;
    }
  }
  ASSERT_NE(read, nullptr) << json::serialize(timeline);
  // A snapshot read is recorded without its data.
  EXPECT_TRUE(read->at("data").is_null());
  auto metrics = json::parse(httpRequest(port(), "GET", "/api/metrics").body).as_object();
  // The last snapshot's metrics lead the history list.
  EXPECT_EQ(metrics.at("lastSnapshot"), metrics.at("history").as_array().at(0));
}

TEST_F(Engine, EventStreamCarriesAnOpenedListener) {
  HttpConnection stream(port());
  // Kept open so the stream goes on after its head.
  stream.send(requestText("GET", "/events", port(), {}, "", true));
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The head and the greeting are two writes; they may arrive apart.
  while (received.find(": connected\n\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    received += stream.readSome(500ms).value_or("");
  ASSERT_NE(received.find("text/event-stream"), std::string::npos) << received;
  EXPECT_NE(received.find(": connected\n\n"), std::string::npos) << received;

  // Opened after the stream's greeting, so its opening is news for the stream.
  auto listener = ostrel::testing::TestSocket::tcpListener("0.0.0.0");
  std::string wanted = "\"local_port\":" + std::to_string(listener.port());
  deadline = std::chrono::steady_clock::now() + 10s;
  // Reads for up to 10 s until the port appears.
  while (received.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    received += stream.readSome(500ms).value_or("");
  auto at = received.find(wanted);
  ASSERT_NE(at, std::string::npos) << received;
  // Searches back from the match: the port must sit inside a socket_opened frame's data.
  auto frameStart = received.rfind("event: socket_opened\ndata: {", at);
  EXPECT_NE(frameStart, std::string::npos) << received;

  auto timeline = httpRequest(port(), "GET", "/api/timeline").body;
  // The timeline holds a text entry for the same opening.
  EXPECT_NE(timeline.find("socket_opened TCP/" + std::to_string(listener.port())), std::string::npos);
}

TEST_F(Engine, PathsRedirectsAndThePage) {
  auto redirect = httpRequest(port(), "GET", "/api//health?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/api/health?x=1");
  // Dot segments are resolved in the redirect too.
  EXPECT_EQ(httpRequest(port(), "GET", "/api/./x/../health").header("Location"), "/api/health");

  // An escaped slash is part of a segment's name, not a separator: no route has it.
  for (const char* path : {"/api/health/", "/favicon.ico", "/anything", "/api%2fsnapshot", "/api%2Fhealth"}) {
    auto r = httpRequest(port(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    // Every unknown path gets the same plain text body.
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // Unknown paths do not hand out the action-token cookie.
    EXPECT_EQ(r.header("Set-Cookie"), "") << path;
  }
  // The page answers both GET and POST.
  for (const char* method : {"GET", "POST"}) {
    auto page = httpRequest(port(), method, "/");
    EXPECT_EQ(page.status, 200);
    // The size of the built-in page, served since the configured file does not exist.
    EXPECT_EQ(page.body.size(), 2533u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // Unlike the API's no-store, the page sets no Cache-Control.
    EXPECT_EQ(page.header("Cache-Control"), "");
    std::string cookie = page.header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("ostrel_action=")) << cookie;
    // Served on every path, unreadable by scripts, and sent only on same-site requests.
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << cookie;
  }
}

TEST_F(Engine, GuardsInOrder) {
  const std::string t = token();
  ASSERT_EQ(t.size(), 32u);
  // The token is 32 lowercase hex digits.
  for (char c : t) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  const std::string p = std::to_string(port());
  // The order of checks follows from the cases: a GET with a valid token still gets 405, so the
  // method comes first; then the host, then the token; a token from the cookie alone also needs
  // our own http Origin, while one in the header does not; a wrong header wins over a right
  // cookie.
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string error;  // "" when the guard let it through
  } cases[] = {
      {"get", "GET", {"X-Ostrel-Token: " + t}, 405, "method not allowed"},
      {"foreign host",
       "POST",
       {"Host: 192.168.1.10:" + p, "X-Ostrel-Token: " + t},
       403,
       "request host does not match the local Ostrel service"},
      {"no token", "POST", {}, 401, "missing or invalid action token"},
      {"short token", "POST", {"X-Ostrel-Token: " + t.substr(1)}, 401, "missing or invalid action token"},
      {"wrong header beats right cookie",
       "POST",
       {"X-Ostrel-Token: " + std::string(32, 'a'), "Cookie: ostrel_action=" + t},
       401,
       "missing or invalid action token"},
      {"cookie without origin", "POST", {"Cookie: ostrel_action=" + t}, 403, "cross-origin requests are not allowed"},
      {"cookie, https origin",
       "POST",
       {"Cookie: ostrel_action=" + t, "Origin: https://localhost:" + p},
       403,
       "cross-origin requests are not allowed"},
      {"cookie, other port",
       "POST",
       {"Cookie: ostrel_action=" + t, "Origin: http://127.0.0.1:9999"},
       403,
       "cross-origin requests are not allowed"},
      {"header, no origin", "POST", {"X-Ostrel-Token: " + t}, 0, ""},
      {"cookie, same origin",
       "POST",
       {"Host: localhost:" + p, "Cookie: a=b; ostrel_action=" + t, "Origin: http://LOCALHOST:" + p},
       0,
       ""},
      {"ipv6 host", "POST", {"Host: [::1]:" + p, "x-ostrel-token: " + t}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case posts "{}" to /api/baseline, which takes only POST.
    auto r = httpRequest(port(), c.method, "/api/baseline", c.headers, "{}");
    if (c.status) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
      // The 405 sends no Allow header.
      EXPECT_EQ(r.header("Allow"), "");
    } else {
      // A request the guards let through may get any other status from the handler.
      EXPECT_NE(r.status, 401);
      EXPECT_NE(r.status, 403);
      EXPECT_NE(r.status, 405);
    }
  }
}

TEST_F(Engine, HostileClients) {
  // A header over 1 MiB is refused by the server itself.
  HttpConnection big(port());
  // A header field of about 1.1 MB, past the 1 MiB limit.
  big.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
  auto refused = big.readReply(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);

  // A header that never finishes is cut off after 5 s, and the engine keeps serving.
  HttpConnection slow(port());
  // The blank line that would end the head is never sent.
  slow.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.awaitClose(9s));
  // Not cut off before 4 s, leaving slack under the 5 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  // A stalled client does not stop others being served.
  EXPECT_EQ(httpRequest(port(), "GET", "/health").status, 200);

  // Garbage is a bad request, not a crash.
  HttpConnection junk(port());
  // Bytes that form no request line.
  junk.send("\x01\x02 nonsense\r\n\r\n");
  auto bad = junk.readReply(5s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Keep-alive carries several requests on one connection.
  HttpConnection keep(port());
  for (int i = 0; i < 3; ++i) {
    // The final true keeps the connection open for the next request.
    ASSERT_TRUE(keep.send(requestText("GET", "/api/health", port(), {}, "", true)));
    auto r = keep.readReply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// More new sockets in one interval than a stream queues: the stream's reader is told of
// every one it does not get. The listener goes first, so it is never the one lost.
TEST(EngineStreams, ABurstLargerThanTheQueueLosesNothingSilently) {
  // An engine of its own, started with "1s" in place of the shared suite's default.
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "1s");
  // Sockets opened before the engine's first capture are part of it, not news: the
  // burst waits for it (slow under the sanitizers).
  auto captured = [&] {
    boost::system::error_code ec;
    json::value health = json::parse(httpRequest(engine.port(), "GET", "/api/health").body, ec);
    const json::value* metrics =
        ec || !health.is_object() ? nullptr : health.as_object().if_contains("lastSnapshotMetrics");
    return metrics != nullptr && !metrics->is_null();
  };
  // Polls up to 60 s for the first capture, then asserts it happened.
  for (auto until = std::chrono::steady_clock::now() + 60s; !captured() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(captured()) << "no first capture";
  HttpConnection stream(engine.port());
  stream.send(requestText("GET", "/events", engine.port(), {}, "", true));
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (received.find(": connected\n\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    received += stream.readSome(500ms).value_or("");
  ASSERT_NE(received.find(": connected\n\n"), std::string::npos) << received;

  // Opened before the burst so it heads the interval's news.
  auto listener = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  std::vector<ostrel::testing::TestSocket> burst;
  // 100 UDP sockets opened at once, more than a stream queues.
  for (int i = 0; i < 100; ++i) burst.push_back(ostrel::testing::TestSocket::udp("127.0.0.1"));

  // The trailing comma keeps port 123 from matching inside 1234.
  auto openedFor = [&](int port) {
    return received.find("\"local_port\":" + std::to_string(port) + ",") != std::string::npos;
  };
  int delivered = 0;
  int dropped = 0;
  // Recounts from all text received so far on each call, so repeated calls neither double-count
  // nor miss.
  auto account = [&] {
    delivered = 0;
    for (const auto& s : burst) delivered += openedFor(s.port()) ? 1 : 0;
    dropped = 0;
    // Each drop notice begins with this prefix; stoi reads the count that follows.
    const std::string notice = "event: events_dropped\ndata: {\"type\":\"events_dropped\",\"count\":";
    for (size_t at = received.find(notice); at != std::string::npos; at = received.find(notice, at + 1)) {
      int count = std::stoi(received.substr(at + notice.size()));
      EXPECT_GT(count, 0);
      dropped += count;
    }
    // Done once the listener is delivered and ours are delivered or counted lost; e.g. 60
    // delivered plus notices totalling 45 passes, at 105.
    return openedFor(listener.port()) && delivered + dropped >= 100;
  };
  // Until every one of ours is delivered or counted lost; a capture under the
  // sanitizers may take a few intervals.
  for (deadline = std::chrono::steady_clock::now() + 60s; !account() && std::chrono::steady_clock::now() < deadline;)
    received += stream.readSome(500ms).value_or("");
  EXPECT_TRUE(openedFor(listener.port())) << "the listener's opening was lost";
  // Other sockets of the host come and go too, so the losses may count more than ours.
  EXPECT_GE(delivered + dropped, 100) << delivered << " of ours delivered, " << dropped << " reported lost";
}

TEST(EngineLifecycle, StopsOnInterruptWithAStreamOpen) {
  EngineProcess engine(OSTREL_SERVICE_BIN);
  HttpConnection stream(engine.port());
  stream.send(requestText("GET", "/events", engine.port(), {}, "", true));
  // Waits for the first bytes, so the stream is open when the interrupt comes.
  ASSERT_TRUE(stream.readSome(2s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.interrupt(8s), 0) << engine.process().stderrText();
  // An open stream must not hold shutdown back to the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST(EngineLifecycle, StartFailures) {
  const std::string bin = OSTREL_SERVICE_BIN;
  EngineProcess first(bin);
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  // A second engine on the first one's address.
  auto inUse = ostrel::testing::runProgram({bin, "serve", "-addr", addr}, 10s);
  EXPECT_EQ(inUse.status, 1);
  // The bind error must be reported, naming the address as already in use.
  EXPECT_NE(inUse.err.find(": bind: "), std::string::npos) << inUse.err;
  EXPECT_NE(inUse.err.find("already in use"), std::string::npos) << inUse.err;

  // Not taken modulo 65536 as a resolver would, which would listen somewhere else.
  auto outOfRange = ostrel::testing::runProgram({bin, "serve", "-addr", "127.0.0.1:99999"}, 10s);
  EXPECT_EQ(outOfRange.status, 1);
  EXPECT_NE(outOfRange.err.find(" listen tcp 127.0.0.1:99999: invalid port\n"), std::string::npos) << outOfRange.err;

  // A listen address that is not loopback is refused before any listen.
  auto exposed = ostrel::testing::runProgram({bin, "serve", "-addr", "0.0.0.0:8877"}, 10s);
  EXPECT_EQ(exposed.status, 1);
  EXPECT_NE(exposed.err.find(" invalid server config: listen address \"0.0.0.0:8877\" is not loopback\n"),
            std::string::npos)
      << exposed.err;
  // A config file that cannot be read stops start-up.
  auto missing = ostrel::testing::runProgram({bin, "serve", "-config", "/nonexistent/ostrel.config.json"}, 10s);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(" read config: "), std::string::npos) << missing.err;
}

}  // namespace
