// Who may change the machine through an engine that runs as root: root itself, and no
// other local account, even one that holds the action token.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/child_posix.h"
#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/listening_child_posix.h"
#include "support/stand_ins_posix.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::EngineProcess;
using ostrel::testing::HttpConnection;
using ostrel::testing::httpRequest;
using ostrel::testing::ListeningChild;
using ostrel::testing::requestText;
using ostrel::testing::StandIns;

namespace {

const char* const kRefused = R"({"error":"caller is not allowed to change this machine"})"
                             "\n";

// An answer as the test client prints it.
struct ClientReply {
  int status = 0;
  std::string setCookie;
  std::string body;
  int pid = 0;
};

class CallerBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::geteuid(), 0u) << "these checks run the engine as root";
    baselineDir = fs::temp_directory_path() / ("ostrel-caller-" + std::to_string(::getpid()));
    fs::create_directories(baselineDir);
    tools = new StandIns();
    engine = new EngineProcess(OSTREL_SERVICE_BIN,
                               {"-ui", "/nonexistent/page.html", "-baseline", (baselineDir / "baseline.json").string()},
                               "1h", {"PATH=" + tools->searchPath()});
    std::string cookie = httpRequest(port(), "GET", "/").header("Set-Cookie");
    token = cookie.substr(cookie.find('=') + 1, 32);
  }
  static void TearDownTestSuite() {
    delete engine;
    delete tools;
    fs::remove_all(baselineDir);
  }
  void SetUp() override { tools->reset(); }

  static int port() { return engine->port(); }

  // One request from the test client running as nobody.
  static ClientReply asNobody(const std::string& method, const std::string& target, const std::string& body,
                              const std::vector<std::string>& headers) {
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=nobody",
                                     "--regid=nogroup",
                                     "--clear-groups",
                                     OSTREL_TEST_CLIENT_BIN,
                                     std::to_string(port()),
                                     method,
                                     target,
                                     body};
    argv.insert(argv.end(), headers.begin(), headers.end());
    auto run = ostrel::testing::runProgram(argv, 20s);
    EXPECT_EQ(run.status, 0) << run.err;
    ClientReply reply;
    std::istringstream in(run.out);
    std::string line;
    std::getline(in, line);
    reply.status = std::atoi(line.c_str());
    while (std::getline(in, line) && !line.empty()) {
      if (line.starts_with("Set-Cookie: ")) reply.setCookie = line.substr(12);
    }
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pidLine = rest.rfind("pid ");
    reply.body = rest.substr(0, pidLine);
    reply.pid = std::atoi(rest.c_str() + pidLine + 4);
    return reply;
  }

  static json::array timeline() {
    return json::parse(httpRequest(port(), "GET", "/api/timeline").body).at("events").as_array();
  }

  // The engine samples once an hour: a kill that names a stale endpoint makes it
  // capture afresh, and the view then lists the child.
  static std::string fingerprintOf(const ListeningChild& child) {
    httpRequest(port(), "POST", "/api/actions/kill-process", {"X-Ostrel-Token: " + token},
                R"({"pid":)" + std::to_string(child.pid()) + R"(,"fingerprint":"stale","dryRun":true})");
    auto view = json::parse(httpRequest(port(), "GET", "/api/snapshot").body);
    for (const auto& e : view.at("endpoints").as_array()) {
      if (e.at("Pid").as_int64() == child.pid() && e.at("Port").as_int64() == child.port())
        return e.at("Fingerprint").as_string().c_str();
    }
    return "";
  }

  static fs::path baselineDir;
  static StandIns* tools;
  static EngineProcess* engine;
  static std::string token;
};
fs::path CallerBoundary::baselineDir;
StandIns* CallerBoundary::tools = nullptr;
EngineProcess* CallerBoundary::engine = nullptr;
std::string CallerBoundary::token;

struct Action {
  const char* path;
  std::string body;
};

std::vector<Action> actionsOn(const std::string& killBody) {
  return {
      {"/api/actions/block-port", R"({"protocol":"tcp","port":8080,"direction":"inbound","confirm":true})"},
      {"/api/actions/allow-port", R"({"protocol":"tcp","port":8080,"direction":"inbound","confirm":true})"},
      {"/api/actions/remove-rule", R"({"protocol":"tcp","port":8080,"direction":"inbound","confirm":true})"},
      {"/api/actions/remove-all-rules", R"({"confirm":true})"},
      {"/api/baseline", "{}"},
      {"/api/actions/kill-process", killBody},
  };
}

TEST_F(CallerBoundary, AnotherAccountCannotActEvenWithTheToken) {
  auto page = asNobody("GET", "/", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.setCookie, "") << "the page handed the token to another account";

  // A root-owned victim that the refused kill must leave alive.
  ListeningChild victim;
  std::string fingerprint = fingerprintOf(victim);
  ASSERT_FALSE(fingerprint.empty());
  const std::string kill =
      R"({"pid":)" + std::to_string(victim.pid()) + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})";

  size_t before = timeline().size();
  std::vector<int> clientPids;
  for (const auto& a : actionsOn(kill)) {
    SCOPED_TRACE(a.path);
    auto reply = asNobody("POST", a.path, a.body, {"X-Ostrel-Token: " + token});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, kRefused);
    clientPids.push_back(reply.pid);
  }
  EXPECT_TRUE(victim.running()) << "a refused kill ended the victim";
  EXPECT_TRUE(tools->calls("nft").empty());
  EXPECT_FALSE(fs::exists(baselineDir / "baseline.json")) << "a refused caller saved a baseline";

  // One account's refusals count into one record a minute (two when a minute ends
  // meanwhile), which names the newest request's process.
  auto records = timeline();
  ASSERT_GE(records.size(), before + 1);
  ASSERT_LE(records.size(), before + 2);
  const auto& r = records[0].as_object();
  SCOPED_TRACE(json::serialize(r));
  EXPECT_EQ(r.at("severity"), "Medium");
  EXPECT_EQ(r.at("type"), "action");
  std::string message = r.at("message").as_string().c_str();
  EXPECT_NE(message.find(" from nobody (PID " + std::to_string(clientPids.back()) + "): "), std::string::npos);
  EXPECT_EQ(r.at("data").at("account"), "nobody");
  EXPECT_EQ(r.at("data").at("pid").as_int64(), clientPids.back());
  EXPECT_EQ(r.at("data").at("processName"), "ostrel-test-client");
}

TEST_F(CallerBoundary, RootActsAndEveryRecordNamesIt) {
  ListeningChild victim;
  std::string fingerprint = fingerprintOf(victim);
  ASSERT_FALSE(fingerprint.empty());
  const std::string kill =
      R"({"pid":)" + std::to_string(victim.pid()) + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})";
  // Block and allow make the table, chain and rule (three calls each); the removal lists
  // a table that holds none of its rules.
  const StandIns::Step done{"", "", 0, false};
  tools->script("nft", {done, done, done, done, done, done, {R"({"nftables": []})", "", 0, false}});
  for (const auto& a : actionsOn(kill)) {
    SCOPED_TRACE(a.path);
    size_t before = timeline().size();
    auto reply = httpRequest(port(), "POST", a.path, {"X-Ostrel-Token: " + token}, a.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto records = timeline();
    ASSERT_GT(records.size(), before);
    const auto& newest = records[0].as_object();
    SCOPED_TRACE(json::serialize(newest));
    ASSERT_TRUE(newest.at("data").is_object());
    EXPECT_EQ(newest.at("data").at("account"), "root");
    EXPECT_EQ(newest.at("data").at("pid").as_int64(), ::getpid());
    EXPECT_EQ(newest.at("data").at("processName"), "ostrel-integration-tests");
  }
  EXPECT_EQ(victim.awaitExit(5s), 128 + SIGKILL);
  EXPECT_FALSE(tools->calls("nft").empty());
}

// A client that is gone by the time the engine looks cannot be vouched for.
TEST_F(CallerBoundary, AClientGoneBeforeTheLookupIsRefused) {
  // The newest record as text ("" while there is none): the refusal comes in above it.
  auto newest = [](const json::array& records) { return records.empty() ? "" : json::serialize(records[0]); };
  std::string newestBefore = newest(timeline());
  // The engine is held still while the client connects, sends its whole request and
  // ends, so the lookup can only come after the client's end has closed.
  ASSERT_EQ(::kill(engine->process().pid(), SIGSTOP), 0);
  pid_t client = ::fork();
  if (client == 0) {
    try {
      HttpConnection c(port());
      c.send(requestText("POST", "/api/actions/block-port", port(), {"X-Ostrel-Token: " + token},
                         R"({"protocol":"tcp","port":8080,"direction":"inbound","confirm":true})"));
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(client, &status, 0);
  ASSERT_EQ(::kill(engine->process().pid(), SIGCONT), 0);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  json::array records;
  while (newest(records = timeline()) == newestBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(newest(records), newestBefore) << "the refusal was not recorded";
  std::string message = records[0].at("message").as_string().c_str();
  EXPECT_NE(message.find("Refused POST /api/actions/block-port from an unidentified caller"), std::string::npos)
      << message;
  EXPECT_EQ(records[0].at("severity"), "Medium");
  EXPECT_TRUE(tools->calls("nft").empty());
}

}  // namespace
