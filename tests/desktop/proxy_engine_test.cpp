// The proxy against a real engine: `ostrel-service serve` on a free port, the proxy's
// base URL pointing at it. What the page gets must be what the engine said.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "desktop/proxy.h"
#include "recording_writer.h"
#include "routes/routes.h"
#include "standin_server.h"
#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/proc_net_posix.h"
#include "support/sockets_posix.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::desktop::ListenerAlert;
using ostrel::desktop::ListenerAlerts;
using ostrel::desktop::newServiceProxy;
using ostrel::desktop::ServiceProxy;
using ostrel::testing::EngineProcess;
using ostrel::testing::HttpReply;
using ostrel::testing::httpRequest;
using ostrel::testing::pageRequest;
using ostrel::testing::RecordingWriter;
using ostrel::testing::SeenRequest;
using ostrel::testing::StandInServer;

namespace {

// The body of a chunked answer as read raw from the socket: the head skipped, the
// chunk framing removed, a last incomplete chunk kept as far as it came.
std::string dechunk(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::string out;
  while (at < raw.size()) {
    size_t lineEnd = raw.find("\r\n", at);
    if (lineEnd == std::string::npos) break;
    size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  return out;
}

// One engine for the suite; its long interval keeps the cached snapshot, and so every
// read answer, the same between the proxied and the direct request, once its first
// capture is in. The engine answers before that capture ends (a slow one under the
// sanitizers), so the suite waits for it.
class ProxyOnEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine = new EngineProcess(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "1h");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (firstCapturePending() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  static bool firstCapturePending() {
    boost::system::error_code ec;
    json::value health = json::parse(httpRequest(engine->port(), "GET", "/api/health").body, ec);
    const json::value* metrics =
        ec || !health.is_object() ? nullptr : health.as_object().if_contains("lastSnapshotMetrics");
    return !metrics || metrics->is_null();
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override { proxy_ = newServiceProxy("http://127.0.0.1:" + std::to_string(engine->port()) + "//"); }

  RecordingWriter serve(const std::string& method, const std::string& path, const std::string& query = "",
                        const std::string& body = "") {
    RecordingWriter w;
    proxy_->serveHttp(w, pageRequest(method, path, query, body));
    return w;
  }
  static std::string token() {
    std::string cookie = httpRequest(engine->port(), "GET", "/").header("Set-Cookie");
    return cookie.substr(cookie.find('=') + 1, 32);
  }

  static EngineProcess* engine;
  std::unique_ptr<ServiceProxy> proxy_;
};
EngineProcess* ProxyOnEngine::engine = nullptr;

TEST_F(ProxyOnEngine, ReadRoutesRelayTheEnginesAnswerUnchanged) {
  // Between the proxy and the engine, a relay keeps every answer the engine gives, so
  // that what the page gets is held against that very answer: a second read of the
  // engine could find another capture of the machine.
  std::mutex mu;
  std::vector<std::pair<std::string, HttpReply>> answers;  // the target asked for, the engine's answer
  StandInServer relay([&](const SeenRequest& r, StandInServer::Connection& c) {
    std::vector<std::string> headers;
    for (const auto& [name, value] : r.headers) {
      if (!ostrel::base::equalFoldAscii(name, "Host") && !ostrel::base::equalFoldAscii(name, "Connection"))
        headers.push_back(name + ": " + value);
    }
    HttpReply answer = httpRequest(engine->port(), r.method, r.target, headers, r.body);
    {
      std::lock_guard lock(mu);
      answers.emplace_back(r.target, answer);
    }
    c.reply(answer.status, answer.body, answer.header("Content-Type"));
  });
  proxy_ = newServiceProxy(relay.baseUrl());

  struct Case {
    std::string page;
    std::string query;
    std::string engine;
  };
  const std::vector<Case> cases = {
      {"/service/health", "", "/api/health"},
      {"/service/metrics", "", "/api/metrics"},
      {"/service/timeline", "", "/api/timeline"},
      {"/service/rules", "", "/api/actions/rules"},
      {"/service/raw-snapshot", "", "/snapshot"},
      {"/service/nai", "includeTransient=true", "/api/nai?includeTransient=true"},
      {"/service/nai", "", "/api/nai?includeTransient="},
      {"/service/compare", "includeTransient=yes&other=1", "/api/compare?includeTransient=yes"},
      // The history's filters reach the engine escaped again (a time's colons as %3A)
      // and are read as the page wrote them, a refused one too. A range that has long
      // ended keeps the answer the same between the two requests.
      {"/service/history", "until=2001-01-01T00:00:00Z&limit=5", "/api/history?until=2001-01-01T00%3A00%3A00Z&limit=5"},
      {"/service/history", "port=70000", "/api/history?port=70000"},
      {"/service/history/endpoints", "until=2001-01-01T00:00:00Z",
       "/api/history/endpoints?until=2001-01-01T00%3A00%3A00Z"},
      {"/service/history/listeners", "since=2000-01-01T00:00:00Z&until=2000-01-02T00:00:00Z",
       "/api/history/listeners?since=2000-01-01T00%3A00%3A00Z&until=2000-01-02T00%3A00%3A00Z"},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + c.page + "?" + c.query);
      const size_t before = [&] {
        std::lock_guard lock(mu);
        return answers.size();
      }();
      RecordingWriter w = serve(method, c.page, c.query);
      std::lock_guard lock(mu);
      ASSERT_EQ(answers.size(), before + 1) << "one engine request per read";
      const auto& [target, answer] = answers.back();
      EXPECT_EQ(target, c.engine);
      EXPECT_EQ(w.status(), answer.status);
      EXPECT_EQ(w.header("Content-Type"), "application/json");
      EXPECT_EQ(w.body(), answer.body);
      EXPECT_TRUE(w.body().ends_with("\n"));
    }
  }
}

TEST_F(ProxyOnEngine, EveryRouteTheDesktopForwardsIsOneTheEngineServes) {
  // What the engine answers a path it does not list, which no forwarded route may get.
  const HttpReply unlisted = httpRequest(engine->port(), "GET", "/api/not-a-route");
  ASSERT_EQ(unlisted.status, 404);
  namespace routes = ostrel::routes;
  for (const auto& r : routes::kRoutes) {
    using F = routes::Forward;
    // The stream stays open; the event tests relay it.
    if (r.forward != F::read && r.forward != F::param && r.forward != F::filters && r.forward != F::write) continue;
    SCOPED_TRACE(std::string(r.desktopPath));
    const bool post = r.method == routes::Method::post;
    RecordingWriter w = serve(post ? "POST" : "GET", std::string(r.desktopPath), "", post ? "{}" : "");
    EXPECT_FALSE(w.status() == unlisted.status && w.body() == unlisted.body) << w.body();
    EXPECT_EQ(w.header("Content-Type"), "application/json");
  }
}

TEST_F(ProxyOnEngine, WriteRoutesCarryTheCredentialsTheGuardWants) {
  const std::string preview = R"({"protocol":"tcp","port":8080,"direction":"inbound","dryRun":true})";
  RecordingWriter w = serve("POST", "/service/actions/block-port", "", preview);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  // The same request straight to the engine, without the proxy's cookie and Origin,
  // is refused: the proxy is what makes it pass.
  auto bare =
      httpRequest(engine->port(), "POST", "/api/actions/block-port", {"Content-Type: application/json"}, preview);
  EXPECT_EQ(bare.status, 401);
  auto withToken = httpRequest(engine->port(), "POST", "/api/actions/block-port",
                               {"Content-Type: application/json", "X-Ostrel-Token: " + token()}, preview);
  ASSERT_EQ(withToken.status, 200);
  auto proxied = json::parse(w.body()).as_object();
  auto directly = json::parse(withToken.body).as_object();
  EXPECT_EQ(proxied.at("ruleName"), directly.at("ruleName"));
  EXPECT_EQ(proxied.at("dryRun"), directly.at("dryRun"));

  // Every write route gets past the guard (no 401, 403 or 405) whatever it then says,
  // and a GET is relayed as a POST with an empty body.
  for (std::string route :
       {"/service/baseline", "/service/actions/block-port", "/service/actions/allow-port",
        "/service/actions/remove-rule", "/service/actions/kill-process", "/service/actions/remove-all-rules"}) {
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + route);
      RecordingWriter r = serve(method, route, "", method == "POST" ? "{}" : "");
      EXPECT_NE(r.status(), 401) << r.body();
      EXPECT_NE(r.status(), 403) << r.body();
      EXPECT_NE(r.status(), 405) << r.body();
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  RecordingWriter empty = serve("GET", "/service/actions/block-port");
  EXPECT_EQ(empty.status(), 400);
  EXPECT_NE(empty.body().find("invalid JSON body"), std::string::npos) << empty.body();
}

TEST_F(ProxyOnEngine, MethodAndPathRefusalsComeBeforeAnyEngineRequest) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PUT", "/service/health", 405, "method not allowed"},
      {"DELETE", "/elsewhere", 405, "method not allowed"},
      {"GET", "/service/start", 405, "method not allowed"},
      {"GET", "/service/restart", 405, "method not allowed"},
      {"GET", "/service/repair", 405, "method not allowed"},
      {"POST", "/service/events", 405, "method not allowed"},
      {"GET", "/service/health/", 404, "desktop route not found"},
      {"GET", "/service/Health", 404, "desktop route not found"},
      {"GET", "/service/history/", 404, "desktop route not found"},
      {"PUT", "/service/history", 405, "method not allowed"},
      {"GET", "/api/health", 404, "desktop route not found"},
      {"POST", "/service/actions", 404, "desktop route not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingWriter w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.error + "\"}\n");
  }
}

TEST_F(ProxyOnEngine, StatusOfAnAdoptedEngineWithoutTheService) {
  RecordingWriter w = serve("GET", "/service/status");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            "{\"installed\":false,\"state\":\"running\",\"mode\":\"existing-engine\",\"account\":\"Unknown\","
            "\"privileged\":false,\"error\":\"Engine is healthy, but the account of its Ostrel service (systemd "
            "unit ostrel.service) could not be inspected.\"}\n");
}

TEST_F(ProxyOnEngine, SummaryIsComputedFromTheRawSnapshotTheSameAsTheEnginesOwn) {
  RecordingWriter w = serve("GET", "/service/snapshot-summary");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The page served by the engine reads the engine's summary of the same capture.
  auto engines = httpRequest(engine->port(), "GET", "/api/snapshot-summary");
  EXPECT_EQ(engines.status, 200);
  EXPECT_EQ(engines.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(engines.body), json::parse(w.body()));
  auto summary = json::parse(w.body()).as_object();
  auto raw = json::parse(httpRequest(engine->port(), "GET", "/snapshot").body).as_object();
  EXPECT_EQ(summary.at("connected"), true);
  EXPECT_EQ(summary.at("capturedAt"), raw.at("captured_at"));
  EXPECT_EQ(summary.at("hostname"), raw.at("hostname"));
  EXPECT_EQ(summary.at("endpointCount").as_int64(), static_cast<int64_t>(raw.at("sockets").as_array().size()));
  // Every endpoint carries the engine's own identity string.
  for (const auto& e : summary.at("endpoints").as_array()) {
    const auto& o = e.as_object();
    std::string expect = std::string(o.at("protocol").as_string()) + "|" + std::string(o.at("local_addr").as_string()) +
                         "|" + std::to_string(o.at("local_port").as_int64()) + "|" +
                         std::string(o.at("remote_addr").as_string()) + "|" +
                         std::to_string(o.at("remote_port").as_int64()) + "|" + std::to_string(o.at("pid").as_int64());
    // A socket bound to a device (any program on the machine may hold one) is told apart by it.
    if (o.contains("device")) expect += "|" + std::string(o.at("device").as_string());
    EXPECT_EQ(o.at("fingerprint").as_string(), expect);
  }
}

// The client ends of connections to the engine's port: open (established) or closed by
// this side and kept in TIME_WAIT. Closed ones stay counted for a minute, so the count
// grows by one for every connection opened to the engine since.
int connectionsTo(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& row : ostrel::testing::procNetRows(table)) {
      if ((row.state == "01" || row.state == "06") && ostrel::testing::procNetPort(row.remote) == port) ++count;
    }
  }
  return count;
}

const std::string kBlockPreview = R"({"protocol":"tcp","port":8080,"direction":"inbound","dryRun":true})";

// Reads and changes alike go over the connections kept from earlier requests: never
// more are opened than ran at once, however many requests follow. (Older rows of the
// suite may expire meanwhile; that only lowers the count.)
TEST_F(ProxyOnEngine, ReadsAndChangesKeepTheirConnectionsToTheEngine) {
  ASSERT_EQ(serve("GET", "/service/health").status(), 200);  // the engine found, its cookie fetched
  const int before = connectionsTo(engine->port());
  for (int i = 0; i < 10; ++i) {
    RecordingWriter w =
        i % 2 ? serve("GET", "/service/metrics") : serve("POST", "/service/actions/block-port", "", kBlockPreview);
    ASSERT_EQ(w.status(), 200) << w.body();
  }
  EXPECT_LE(connectionsTo(engine->port()) - before, 1);

  constexpr int kAtOnce = 8;
  std::vector<std::thread> pages;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  for (int t = 0; t < kAtOnce; ++t) {
    pages.emplace_back([&] {
      ++ready;
      while (ready.load() < kAtOnce) std::this_thread::yield();
      for (int i = 0; i < 30; ++i) {
        if (serve("GET", i % 2 ? "/service/health" : "/service/metrics").status() != 200) ++failed;
        // As a page does between its requests: most of the connections are idle at once.
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (auto& page : pages) page.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(connectionsTo(engine->port()) - before, kAtOnce + 1);
}

// A kept connection to an engine that has since restarted is not an error: a read and
// a change alike go over a new connection (the change with the new engine's cookie).
TEST(ProxyKeepAlive, RequestsAfterTheEngineRestartedGoOverANewConnection) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* expect;
  };
  const Case cases[] = {
      {"GET", "/service/health", "", "\"status\":\"ok\""},
      {"POST", "/service/actions/block-port", kBlockPreview, "\"dryRun\":true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto first = std::make_unique<EngineProcess>(OSTREL_SERVICE_BIN,
                                                 std::vector<std::string>{"-ui", "/nonexistent/page.html"}, "1h");
    const int port = first->port();
    auto proxy = newServiceProxy("http://127.0.0.1:" + std::to_string(port));
    RecordingWriter w;
    proxy->serveHttp(w, pageRequest(c.method, c.path, "", c.body));
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(first->interrupt(10s), 0);
    first.reset();
    EngineProcess second(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "1h", {}, port);
    RecordingWriter again;
    proxy->serveHttp(again, pageRequest(c.method, c.path, "", c.body));
    EXPECT_EQ(again.status(), 200) << again.body();
    EXPECT_NE(again.body().find(c.expect), std::string::npos) << again.body();
  }
}

// Live events need sampling, so this engine samples every 100 ms.
TEST(ProxyEvents, TheEventStreamIsRelayedByteForByteLineByLine) {
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "100ms");
  auto proxy = newServiceProxy("http://127.0.0.1:" + std::to_string(engine.port()));

  ostrel::testing::HttpConnection direct(engine.port());
  ASSERT_TRUE(direct.send(ostrel::testing::requestText("GET", "/events", engine.port(), {}, "", true)));
  std::string directRaw;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (dechunk(directRaw).find(": connected\n\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (auto more = direct.readSome(100ms)) directRaw += *more;
  }

  RecordingWriter w;
  auto page = pageRequest("GET", "/service/events");
  page.context = ostrel::base::Context().withCancel();
  std::thread relay([&] { proxy->serveHttp(w, page); });
  ASSERT_TRUE(w.waitForFlushed(": connected\n", 10s));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header("Connection"), "keep-alive");

  // A socket of our own opens and closes: both streams carry its events.
  {
    auto listener = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
    ASSERT_TRUE(w.waitForFlushed(":" + std::to_string(listener.port()) + ",", 10s));
  }
  ASSERT_TRUE(w.waitForFlushed("socket_closed", 10s));
  page.context.cancel();
  relay.join();

  deadline = std::chrono::steady_clock::now() + 3s;
  while (dechunk(directRaw).find("socket_closed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (auto more = direct.readSome(100ms)) directRaw += *more;
  }
  deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto more = direct.readSome(50ms)) directRaw += *more;
  }
  std::string directBytes = dechunk(directRaw);
  std::string relayed = w.body();
  size_t directStart = directBytes.find(": connected\n\n");
  ASSERT_NE(directStart, std::string::npos);
  // The direct stream may have started earlier or run on later; the relayed bytes
  // are one contiguous stretch of it, starting with the same greeting.
  ASSERT_TRUE(relayed.starts_with(": connected\n\n"));
  std::string directFrames = directBytes.substr(directStart + 14);
  std::string relayedFrames = relayed.substr(14);
  EXPECT_NE(directFrames.find(relayedFrames.substr(0, relayedFrames.rfind("\n\n") + 2)), std::string::npos)
      << "relayed:\n"
      << relayed << "\ndirect:\n"
      << directBytes;
  // One line per piece; only the last may lack its line feed: the stretch the engine
  // had sent of a line when the page went away, passed on as the stream ends.
  const auto pieces = w.pieces();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    size_t nl = piece.find('\n');
    if (i + 1 == pieces.size() && nl == std::string::npos) continue;
    EXPECT_EQ(nl, piece.size() - 1) << "one line per piece: " << piece;
  }
}

// The desktop's notice of a new listener on all interfaces comes from the stream the
// page gets: a real listener of ours, seen by the engine, relayed and announced.
TEST(ProxyEvents, AListenerOnAllInterfacesIsAnnouncedFromTheRelayedStream) {
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "100ms");
  auto proxy = newServiceProxy("http://127.0.0.1:" + std::to_string(engine.port()));
  std::mutex mu;
  std::vector<ListenerAlert> alerts;
  proxy->listenerAlerts = std::make_shared<ListenerAlerts>(
      [&](const ListenerAlert& a) {
        std::lock_guard lock(mu);
        alerts.push_back(a);
      },
      0ms);

  RecordingWriter w;
  auto page = pageRequest("GET", "/service/events");
  page.context = ostrel::base::Context().withCancel();
  std::thread relay([&] { proxy->serveHttp(w, page); });
  ASSERT_TRUE(w.waitForFlushed(": connected\n", 10s));
  auto loopback = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  auto exposed = ostrel::testing::TestSocket::tcpListener("0.0.0.0");
  const std::string expected = "TCP port " + std::to_string(exposed.port()) + " (";
  const std::string notExpected = "TCP port " + std::to_string(loopback.port()) + " (";
  ASSERT_TRUE(w.waitForFlushed(":" + std::to_string(exposed.port()) + ",", 10s));
  ASSERT_TRUE(w.waitForFlushed(":" + std::to_string(loopback.port()) + ",", 10s));
  auto announced = [&](const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& a : alerts) {
      if (a.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!announced(expected) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  page.context.cancel();
  relay.join();
  EXPECT_TRUE(announced(expected));
  EXPECT_FALSE(announced(notExpected));
}

}  // namespace
