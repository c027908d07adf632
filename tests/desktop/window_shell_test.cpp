// The window shell under a virtual display, with a page of its own (tests/desktop/page)
// that plays one scenario per test and reports what it saw. Everything runs for real:
// the GTK window, the web view, the custom scheme, the handler threads.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "desktop/shell.h"
#include "support/sockets_posix.h"
#include "unit/temp_dir.h"

namespace ostrel::desktop {
// Declared here so the tests can hand the fixture page's embedded files to the window and also
// look up their sizes when checking what the page was served.
std::span<const EmbeddedFile> fixturePageFiles();
}

namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::desktop::PageRequest;
using ostrel::desktop::ResponseWriter;

namespace {

// A copy of one request as the handler saw it, kept after the request itself is gone; header()
// builds a throwaway PageRequest with the saved headers so lookups follow the same matching rules
// the handler uses.
struct SeenPage {
  std::string method, path, rawQuery, body;
  std::vector<ostrel::desktop::PageHeader> headers;
  std::string header(std::string_view name) const {
    PageRequest r;
    r.headers = headers;
    return r.header(name);
  }
};

// The test's side of the fixture page.
class PageScript {
 public:
  using Route = std::function<bool(ResponseWriter&, const PageRequest&)>;

  // The port is only passed on to the page in the scenario answer; it stays 0 except where a
  // scenario needs a server of the test's own to aim at.
  explicit PageScript(std::string scenario, int port = 0) : scenario_(std::move(scenario)), port_(port) {}

  // Per-test answers for paths handle() does not own; returning false means not handled, and the
  // request gets the 404 "no route" answer.
  Route route;
  // Passed straight into the window options; returning nullopt means the person cancelled the
  // save.
  std::function<std::optional<std::string>(const std::string&)> chooseSavePath;

  // Runs on the shell's handler threads, so every record is taken under mu_. Each request is
  // recorded before it is answered, reports and /done included, which is why paths() lists the
  // whole conversation in arrival order.
  void handle(ResponseWriter& w, const PageRequest& r) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.path, r.rawQuery, r.body, r.headers});
    }
    // The page's first request, which tells it which scenario to play and which port to use.
    if (r.path == "/service/scenario") {
      w.setHeader("Content-Type", "application/json");
      w.write(json::serialize(json::object{{"name", scenario_}, {"port", port_}}));
    } else if (r.path.starts_with("/report/")) {
      {
        std::lock_guard lock(mu_);
        // substr(8) drops "/report/", so "/report/files" is stored under "files". An empty body is
        // treated as an empty object.
        reports_.emplace_back(r.path.substr(8), json::parse(r.body.empty() ? "{}" : r.body));
      }
      // Wakes any reports() call waiting in another handler or in the test body.
      changed_.notify_all();
      w.write("{}");
    } else if (r.path == "/done") {
      w.write("{}");
      // Cancelling done is what closes the window, because runPage sets it as closeWhen.
      done.cancel();
    } else if (!route || !route(w, r)) {
      w.writeHeader(404);
      w.write("no route");
    }
  }

  // The reports of one kind so far, waiting until there are at least `count`.
  std::vector<json::value> reports(const std::string& what, size_t count = 0, std::chrono::milliseconds limit = 10s) {
    // wait_for returns once enough reports of this kind exist or the limit passes; either way the
    // current matches are returned, so callers check the size themselves. With count 0 it returns
    // at once.
    std::unique_lock lock(mu_);
    auto matching = [&] {
      std::vector<json::value> out;
      for (const auto& [w, v] : reports_)
        if (w == what) out.push_back(v);
      return out;
    };
    changed_.wait_for(lock, limit, [&] { return matching().size() >= count; });
    return matching();
  }

  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.path);
    return out;
  }
  std::optional<SeenPage> seen(const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& s : seen_)
      if (s.path == path) return s;
    return std::nullopt;
  }

  // One cancellable context shared by closeWhen, the /done route and runPage's watchdog; whichever
  // cancels first ends the run.
  ostrel::base::Context done = ostrel::base::Context().withCancel();

 private:
  std::string scenario_;
  int port_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SeenPage> seen_;
  std::vector<std::pair<std::string, json::value>> reports_;
};

// Opens the window on the fixture page until the page says it is done.
void runPage(PageScript& script) {
  // Each run gets a web view data folder of its own inside this temporary folder.
  ostrel::testing::TempDir data;
  ostrel::desktop::WindowOptions options;
  options.title = "Shell test";
  options.width = 800;
  options.height = 600;
  options.background = {16, 32, 48, 255};
  options.files = ostrel::desktop::fixturePageFiles();
  options.handler = [&script](ResponseWriter& w, const PageRequest& r) { script.handle(w, r); };
  options.userDataFolder = data.path("webview");
  options.closeWhen = script.done;
  options.chooseSavePath = script.chooseSavePath;
  std::atomic<bool> timedOut{false};
  // If sleepFor lasts the full 40s without done being cancelled it returns true; the watchdog then
  // marks the timeout and cancels done so the window still closes. When the page finishes first,
  // sleepFor returns early and the thread ends.
  std::thread watchdog([&] {
    if (script.done.sleepFor(40s)) {
      timedOut = true;
      script.done.cancel();
    }
  });
  // Blocks until the window has closed, so the watchdog is joined only afterwards; done is
  // cancelled on both paths, so the join never waits out the 40s.
  auto shown = ostrel::desktop::runWindow(options);
  watchdog.join();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_FALSE(timedOut) << "the page did not finish its scenario; the handler saw: " << [&] {
    std::string all;
    for (const auto& p : script.paths()) all += p + " ";
    return all;
  }();
  // Any "error" report from the page fails the test; the 0ms limit looks without waiting.
  EXPECT_TRUE(script.reports("error", 0, 0ms).empty()) << json::serialize(script.reports("error", 0, 0ms).at(0));
}

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display; run under xvfb-run";
  }
};

TEST_F(WindowShell, EmbeddedFilesComeFromMemoryAndNeverReachTheHandler) {
  PageScript script("files");
  runPage(script);
  auto files = script.reports("files", 1);
  ASSERT_EQ(files.size(), 1u);
  const auto& f = files[0].as_object();
  // Returns -1 for a path that is not embedded, which can never equal a reported length.
  auto sizeOf = [](std::string_view path) {
    for (const auto& file : ostrel::desktop::fixturePageFiles())
      if (file.path == path) return static_cast<int64_t>(file.data.size());
    return int64_t{-1};
  };
  struct Case {
    std::string path, type, file;
  };
  // "/" is expected to be served from /index.html with the same type and length.
  for (const auto& c : std::vector<Case>{{"/", "text/html; charset=utf-8", "/index.html"},
                                         {"/index.html", "text/html; charset=utf-8", "/index.html"},
                                         {"/app.js", "text/javascript; charset=utf-8", "/app.js"},
                                         {"/styles.css", "text/css; charset=utf-8", "/styles.css"}}) {
    SCOPED_TRACE(c.path);
    const auto& entry = f.at(c.path).as_object();
    EXPECT_EQ(entry.at("status").as_int64(), 200);
    EXPECT_EQ(entry.at("type").as_string(), c.type);
    EXPECT_EQ(entry.at("length").as_int64(), sizeOf(c.file));
  }
  EXPECT_NE(std::string(f.at("/").at("csp").as_string()).find("default-src 'self'"), std::string::npos);
  // Only these three paths reach the handler, so none of the file requests above went through it.
  EXPECT_EQ(script.paths(), (std::vector<std::string>{"/service/scenario", "/report/files", "/done"}));
}

TEST_F(WindowShell, ARequestReachesTheHandlerWholeAndItsAnswerReturnsWhole) {
  PageScript script("request");
  // The body is written in two pieces after the headers; the page must see them joined as one
  // answer.
  script.route = [](ResponseWriter& w, const PageRequest& r) {
    if (r.path != "/service/echo") return false;
    w.setHeader("Content-Type", "application/json");
    w.setHeader("X-Answer", "42");
    w.writeHeader(201);
    w.write("{\"ok\":");
    w.write("true}");
    return true;
  };
  runPage(script);
  auto echo = script.seen("/service/echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->method, "POST");
  // The handler receives the query undecoded; queryValue does the decoding, turning %20 into a
  // space.
  EXPECT_EQ(echo->rawQuery, "x=1&y=two%20words");
  PageRequest asHandled;
  asHandled.rawQuery = echo->rawQuery;
  EXPECT_EQ(asHandled.queryValue("y"), "two words");
  EXPECT_EQ(echo->header("X-Test"), "yes");
  EXPECT_EQ(echo->header("Content-Type"), "application/json");
  EXPECT_EQ(echo->body, "{\"a\":1}");
  // The web view may send no Origin at all, so it is checked only when present.
  if (!echo->header("Origin").empty()) {
    EXPECT_EQ(echo->header("Origin"), "ostrel://app");
  }

  auto answer = script.reports("echo", 1).at(0).as_object();
  EXPECT_EQ(answer.at("status").as_int64(), 201);
  EXPECT_EQ(answer.at("type").as_string(), "application/json");
  EXPECT_EQ(answer.at("answer").as_string(), "42");
  EXPECT_EQ(answer.at("body").as_string(), "{\"ok\":true}");
  // Answered by handle()'s default branch, since this route declines the path.
  auto missing = script.reports("missing", 1).at(0).as_object();
  EXPECT_EQ(missing.at("status").as_int64(), 404);
  EXPECT_EQ(missing.at("body").as_string(), "no route");
  EXPECT_TRUE(script.seen("/nothing-here.txt")) << "a path that names no embedded file goes to the handler";
}

TEST_F(WindowShell, FlushedPiecesReachThePageOneByOne) {
  PageScript script("stream");
  std::atomic<bool> first{false}, second{false};
  // After each flush the handler blocks in reports() until the page's own "piece" report arrives
  // on another handler thread. If a flushed piece did not reach the page, reports() would give up
  // after 10s with too few entries and first or second would stay false.
  script.route = [&](ResponseWriter& w, const PageRequest& r) {
    if (r.path != "/service/stream") return false;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.write("one\n");
    w.flush();
    // The second piece is written only once the page has reported the first.
    first = script.reports("piece", 1).size() == 1;
    w.write("two\n");
    w.flush();
    second = script.reports("piece", 2).size() == 2;
    return true;
  };
  runPage(script);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  auto end = script.reports("stream-end", 1).at(0).as_object();
  EXPECT_EQ(end.at("all").as_string(), "one\ntwo\n");
  EXPECT_EQ(end.at("type").as_string(), "text/plain; charset=utf-8");
}

TEST_F(WindowShell, AnEventSourceStreamsAndClosingItEndsTheRequest) {
  PageScript script("events");
  std::atomic<bool> ended{false};
  // The stream stays open after the second event; sleepFor returns false early only when the
  // request's context ends, which the page causes by closing its event source.
  script.route = [&](ResponseWriter& w, const PageRequest& r) {
    if (r.path != "/service/events") return false;
    w.setHeader("Content-Type", "text/event-stream");
    w.setHeader("Cache-Control", "no-cache");
    w.write(": connected\n\n");
    w.flush();
    w.write("event: tick\ndata: 1\n\n");
    w.flush();
    script.reports("event", 1);
    w.write("event: tick\ndata: 2\n\n");
    w.flush();
    ended = !r.context.sleepFor(10s);
    return true;
  };
  runPage(script);
  auto end = script.reports("events-end", 1).at(0).as_object();
  EXPECT_EQ(end.at("got"), (json::array{"1", "2"}));
  EXPECT_TRUE(ended) << "the page closed its event source and the request's context ended";
}

TEST_F(WindowShell, AnAbandonedRequestEndsItsContext) {
  PageScript script("abort");
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> cancelled;
  script.route = [&](ResponseWriter& w, const PageRequest& r) {
    // Holds the request open until its context ends, then records whether it ended early and wakes
    // the other route.
    if (r.path == "/service/hold") {
      w.write("x");
      w.flush();
      bool ended = !r.context.sleepFor(10s);
      std::lock_guard lock(mu);
      cancelled = ended;
      cv.notify_all();
      return true;
    }
    // Waits up to 12s, longer than the hold's 10s sleep, so the hold's outcome is recorded before
    // this answer lets the page finish.
    if (r.path == "/service/wait-for-cancel") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 12s, [&] { return cancelled.has_value(); });
      w.write("{}");
      return true;
    }
    return false;
  };
  runPage(script);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(*cancelled);
}

TEST_F(WindowShell, ASlowAnswerHoldsUpNeitherOtherRequestsNorTheWindow) {
  PageScript script("parallel");
  // Slow answers after 1.5s; the page reporting fast before slow shows the two requests were
  // handled side by side.
  script.route = [](ResponseWriter& w, const PageRequest& r) {
    if (r.path == "/service/slow")
      std::this_thread::sleep_for(1500ms);
    else if (r.path != "/service/fast")
      return false;
    w.write("{}");
    return true;
  };
  runPage(script);
  auto order = script.reports("order", 1).at(0).at("order");
  EXPECT_EQ(order, (json::array{"fast", "slow"}));
}

TEST_F(WindowShell, NoOtherOriginGetsIntoTheWindowOrToTheHandler) {
  auto listener = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  PageScript script("foreign", listener.port());
  runPage(script);
  // A poll with zero timeout shows whether any connection is queued on the listener without
  // waiting.
  pollfd p{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing in the window connected to the foreign server";
  for (const auto& path : script.paths()) EXPECT_NE(path, "/service/from-data");
  auto here = script.reports("still-here", 1);
  ASSERT_EQ(here.size(), 1u) << "the page was navigated away";
  EXPECT_TRUE(std::string(here[0].at("href").as_string()).starts_with("ostrel://app/"));
}

TEST_F(WindowShell, AFileThePageSavesGoesWhereThePersonChoosesOrNowhere) {
  ostrel::testing::TempDir folder;
  PageScript script("save");
  std::mutex mu;
  std::vector<std::string> asked;
  // Records every suggested name; the cancelled.json suggestion is declined so no file should
  // appear for it.
  script.chooseSavePath = [&](const std::string& suggested) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    asked.push_back(suggested);
    if (suggested == "cancelled.json") return std::nullopt;
    return folder.path("chosen-" + suggested);
  };
  script.route = [&](ResponseWriter& w, const PageRequest& r) {
    if (r.path != "/service/saved") return false;
    // The save runs on WebKit's side; the page waits here until the file is whole.
    const std::string file = folder.path("chosen-endpoints.csv");
    // The shorter 1s deadline applies when the query mentions a cancelled save.
    auto deadline = std::chrono::steady_clock::now() + (r.rawQuery.find("cancelled") != std::string::npos ? 1s : 10s);
    std::string contents;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(file, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (contents.size() == 26) break;
      std::this_thread::sleep_for(50ms);
    }
    w.write(contents);
    return true;
  };
  runPage(script);
  auto saved = script.reports("saved", 2);
  ASSERT_EQ(saved.size(), 2U);
  EXPECT_EQ(saved[0].at("answer"), "port,process\n8080,python3\n");
  for (const auto& s : saved) EXPECT_EQ(s.at("href"), "ostrel://app/") << "the page stays shown";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"endpoints.csv", "cancelled.json"}));
  }
  // The declined save must leave no file under its name.
  EXPECT_FALSE(std::filesystem::exists(folder.path("chosen-cancelled.json")));
}

}  // namespace
