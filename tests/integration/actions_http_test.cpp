// The response actions as a client meets them: a real engine, stand-in firewall tools
// first on its search path, and a real child process to terminate.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/listening_child_posix.h"
#include "support/stand_ins_posix.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::EngineProcess;
using ostrel::testing::HttpConnection;
using ostrel::testing::HttpReply;
using ostrel::testing::httpRequest;
using ostrel::testing::ListeningChild;
using ostrel::testing::requestText;
using ostrel::testing::StandIns;
using Step = StandIns::Step;

namespace {

// The engine samples once at start and then not for an hour, so every further capture
// is one that a request made, and the timeline holds only what the actions wrote.
class Actions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools = new StandIns();
    engine =
        new EngineProcess(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html"}, "1h", {"PATH=" + tools->searchPath()});
    auto page = httpRequest(port(), "GET", "/");
    std::string cookie = page.header("Set-Cookie");
    // The token is the 32 characters after the first '='. For `ostrel=abc…` that is everything
    // from the 'a'. If there is no '=', npos + 1 wraps to 0 and the token is taken from the start
    // of the header.
    token = cookie.substr(cookie.find('=') + 1, 32);
    // The sampler's one capture at start, so that every later one is a request's.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (captures() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }
  static void TearDownTestSuite() {
    delete engine;
    delete tools;
    engine = nullptr;
    tools = nullptr;
  }
  void SetUp() override { tools->reset(); }

  static int port() { return engine->port(); }
  static std::string tokenHeader() { return "X-Ostrel-Token: " + token; }
  // Every action POST carries the token header. The GET requests in these tests are sent without
  // it.
  static HttpReply post(const std::string& path, const std::string& body) {
    return httpRequest(port(), "POST", path, {tokenHeader()}, body);
  }
  static json::object parse(const HttpReply& reply) {
    boost::system::error_code ec;
    auto value = json::parse(reply.body, ec);
    // A bad body is reported as a non-fatal failure and an empty object is returned. A later at()
    // on that object throws, and gtest counts that against the test.
    if (ec || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << reply.body;
      return {};
    }
    return value.as_object();
  }

  // The records of the actions, newest first (reading a snapshot view notes itself too).
  static json::array timeline() {
    // This parse has no error code, so a non-JSON timeline throws here instead of adding a
    // failure.
    auto all = json::parse(httpRequest(port(), "GET", "/api/timeline").body);
    json::array actions;
    for (const auto& record : all.at("events").as_array()) {
      if (record.at("type") == "action") actions.push_back(record);
    }
    return actions;
  }
  // The newest record after one more was expected; fails when none was added.
  static json::object newRecord(size_t before) {
    auto events = timeline();
    EXPECT_EQ(events.size(), before + 1);
    if (events.empty()) return {};
    auto record = events.at(0).as_object();
    EXPECT_EQ(record.at("type").as_string(), "action");
    return record;
  }
  // Each capture adds one entry to the metrics history, so its length counts the captures.
  static size_t captures() {
    return json::parse(httpRequest(port(), "GET", "/api/metrics").body).at("history").as_array().size();
  }

  static StandIns* tools;
  static EngineProcess* engine;
  static std::string token;
};
StandIns* Actions::tools = nullptr;
EngineProcess* Actions::engine = nullptr;
std::string Actions::token;

// No confirm and no dryRun means a preview. The exact body is checked, including the trailing
// newline. An Info record is written and nft is never called.
TEST_F(Actions, BlockPreviewRunsNothingAndIsNoted) {
  size_t before = timeline().size();
  auto reply = post("/api/actions/block-port", R"({"protocol":"tcp","port":445})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body,
            R"({"action":"block-port","status":"preview","ruleName":"Ostrel-Block-Inbound-445-TCP",)"
            R"("platform":"linux","dryRun":true,"commands":["nft add table inet ostrel",)"
            R"("nft add chain inet ostrel input { type filter hook input priority 0 ; policy accept ; }",)"
            R"("nft insert rule inet ostrel input tcp dport 445 drop comment \"Ostrel-Block-Inbound-445-TCP\""],)"
            R"("message":"Preview only. Set confirm=true and dryRun=false to apply this firewall change."})"
            "\n");
  auto record = newRecord(before);
  EXPECT_EQ(record.at("message").as_string(), "block-port preview for Ostrel-Block-Inbound-445-TCP.");
  EXPECT_EQ(record.at("severity").as_string(), "Info");
  EXPECT_TRUE(tools->calls("nft").empty());
}

TEST_F(Actions, RefusedRequestsAnswer400) {
  size_t before = timeline().size();
  // Port 0 passes decoding but fails validation. That is the only refusal in this test that leaves
  // a record. Its message shows the empty action name and the protocol upper-cased with its spaces
  // kept: " failed for  TCP /0".
  auto invalid = post("/api/actions/block-port", R"({"protocol":" tcp ","port":0})");
  ASSERT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body,
            R"({"error":"port must be between 1 and 65535","result":{"action":"","status":"","ruleName":"",)"
            R"("platform":"","dryRun":false,"commands":null}})"
            "\n");
  auto record = newRecord(before);
  EXPECT_EQ(record.at("message").as_string(), " failed for  TCP /0: port must be between 1 and 65535");
  EXPECT_EQ(record.at("severity").as_string(), "High");

  // Bodies that do not decode leave no record.
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/api/actions/block-port", R"({"protocol":"tcp","port":445,"comment":"x"})",
       R"(invalid JSON body: json: unknown field "comment")"},
      {"/api/actions/allow-port", R"({"protocol":"tcp","port":"445"})",
       "invalid JSON body: json: cannot unmarshal string into field FirewallRequest.port of type int64"},
      {"/api/actions/remove-rule", R"({"protocol":"tcp"} {})", "invalid JSON body: multiple values are not allowed"},
      {"/api/actions/remove-all-rules", "", "invalid JSON body: unexpected EOF"},
      {"/api/actions/kill-process", "[]",
       "invalid JSON body: json: cannot unmarshal array into value of type killRequest"},
  };
  // SCOPED_TRACE labels each failure with the case's path and body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parse(reply).at("error").as_string(), c.error);
  }
  // A protocol string of 70000 bytes goes past the engine's limit on body size, and the request is
  // refused before decoding.
  auto tooLarge = post("/api/actions/block-port", R"({"protocol":")" + std::string(70000, 'a') + R"("})");
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_EQ(parse(tooLarge).at("error").as_string(), "invalid JSON body: http: request body too large");
  // Only the port-0 refusal was recorded. None of the decode failures added a record.
  EXPECT_EQ(timeline().size(), before + 1);
  EXPECT_TRUE(tools->calls("nft").empty());
}

TEST_F(Actions, AppliedBlockAndFailedAllow) {
  tools->script("nft", {{"", "", 0, false},
                        {"", "", 0, false},
                        {"", "", 0, false},
                        {"", "Error: Operation not permitted\nadd table inet ostrel\n", 1, false}});
  size_t before = timeline().size();
  // Outbound UDP 53 gives the rule name Ostrel-Block-Outbound-53-UDP and, in calls[2], the output
  // chain matched on sport.
  auto applied = post("/api/actions/block-port", R"({"protocol":"udp","port":53,"direction":"outbound",)"
                                                 R"("confirm":true,"dryRun":false})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto result = parse(applied);
  EXPECT_EQ(result.at("status").as_string(), "applied");
  EXPECT_EQ(result.at("platform").as_string(), "linux");
  EXPECT_FALSE(result.contains("message"));
  EXPECT_FALSE(result.contains("exitError"));
  auto record = newRecord(before);
  EXPECT_EQ(record.at("message").as_string(), "block-port applied for Ostrel-Block-Outbound-53-UDP.");
  EXPECT_EQ(record.at("severity").as_string(), "High");

  // confirm=true alone is enough to apply. dryRun is not sent here, yet the request runs nft.
  auto failed = post("/api/actions/allow-port", R"({"protocol":"tcp","port":8080,"confirm":true})");
  ASSERT_EQ(failed.status, 500) << failed.body;
  auto body = parse(failed);
  EXPECT_EQ(body.at("error").as_string(), "exit status 1");
  EXPECT_EQ(body.at("result").at("status").as_string(), "failed");
  EXPECT_EQ(body.at("result").at("exitError").as_string(), "exit status 1");
  // The stderr in the result loses the trailing newline from the scripted step.
  EXPECT_EQ(body.at("result").at("stderr").as_string(), "Error: Operation not permitted\nadd table inet ostrel");
  // before + 1 because the block's applied record was added first.
  record = newRecord(before + 1);
  EXPECT_EQ(record.at("message").as_string(), "allow-port failed for TCP/8080: exit status 1");
  EXPECT_EQ(record.at("severity").as_string(), "High");

  using Args = std::vector<std::string>;
  auto calls = tools->calls("nft");
  // Four calls means the allow stopped after its failed first command.
  ASSERT_EQ(calls.size(), 4u) << "the allow stopped at its first command";
  EXPECT_EQ(calls[2], (Args{"insert", "rule", "inet", "ostrel", "output", "udp", "sport", "53", "drop", "comment",
                            "\"Ostrel-Block-Outbound-53-UDP\""}));
  EXPECT_EQ(calls[3], (Args{"add", "table", "inet", "ostrel"}));
}

// The listing returns only the block rule, with handle 7. The rule is found by its comment and
// deleted by that handle, and the missing allow rule causes no failure. The upper-case "TCP" is
// accepted, and the reported name uses "Rule" in place of Block or Allow.
TEST_F(Actions, RemoveRuleToleratesAMissingRule) {
  // Only the block rule of the port is there; its allow rule is not.
  tools->script("nft", {{R"({"nftables": [{"rule": {"family": "inet", "table": "ostrel", "chain": "input", )"
                         R"("handle": 7, "comment": "Ostrel-Block-Inbound-445-TCP", "expr": []}}]})",
                         "", 0, false}});
  auto reply = post("/api/actions/remove-rule", R"({"protocol":"TCP","port":445,"confirm":true,"dryRun":false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto result = parse(reply);
  EXPECT_EQ(result.at("status").as_string(), "applied");
  EXPECT_EQ(result.at("ruleName").as_string(), "Ostrel-Rule-Inbound-445-TCP");
  EXPECT_EQ(result.at("commands"),
            (json::array{"nft -j list table inet ostrel", "nft delete rule inet ostrel input handle 7"}));
  EXPECT_FALSE(result.contains("exitError"));
  EXPECT_EQ(tools->calls("nft").size(), 2u);
}

TEST_F(Actions, RemoveAllPreviewAndApplication) {
  size_t before = timeline().size();
  // The body "{}" gives a preview that is recorded but runs nothing.
  auto preview = post("/api/actions/remove-all-rules", "{}");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(parse(preview).at("dryRun").as_bool(), true);
  EXPECT_EQ(newRecord(before).at("message").as_string(), "remove-all-rules preview.");

  auto applied = post("/api/actions/remove-all-rules", R"({"confirm":true,"dryRun":false})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto record = newRecord(before + 1);
  EXPECT_EQ(record.at("message").as_string(), "remove-all-rules applied.");
  EXPECT_EQ(record.at("severity").as_string(), "High");
  // Removing everything is a single delete of the table. With no script, that call succeeded.
  EXPECT_EQ(tools->calls("nft"), (std::vector<std::vector<std::string>>{{"delete", "table", "inet", "ostrel"}}));

  tools->script("nft", {{"", "Error: Operation not permitted", 1, false}});
  // With only confirm=true this is applied too. The scripted exit status 1 then produces 500, and
  // the record uses a different wording from the per-rule actions.
  auto failed = post("/api/actions/remove-all-rules", R"({"confirm":true})");
  ASSERT_EQ(failed.status, 500);
  EXPECT_EQ(parse(failed).at("result").at("stderr").as_string(), "Error: Operation not permitted");
  EXPECT_EQ(newRecord(before + 2).at("message").as_string(), "Remove all Ostrel firewall rules failed: exit status 1");
}

TEST_F(Actions, RuleInventory) {
  // Three listings in turn. First, a missing table (exit 1) reads as no rules. Second, one rule
  // with handle 2. Third, output without an "nftables" key.
  tools->script("nft", {{"", "Error: No such file or directory\nlist table inet ostrel\n", 1, false},
                        {R"({"nftables": [{"rule": {"family": "inet", "table": "ostrel", "chain": "input", )"
                         R"("handle": 2, "comment": "Ostrel-Block-Inbound-445-TCP", "expr": [{"match": {"op": "==", )"
                         R"("left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 445}}, )"
                         R"({"drop": null}]}}]})",
                         "", 0, false},
                        {R"([{"name":"Ostrel-Block-Inbound-445-TCP","port":445}])", "", 0, false}});
  size_t before = timeline().size();
  auto empty = httpRequest(port(), "GET", "/api/actions/rules");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{\"platform\":\"linux\",\"rules\":[]}\n") << "an absent table holds no rule";
  auto record = newRecord(before);
  EXPECT_EQ(record.at("message").as_string(), "Firewall inventory returned 0 Ostrel-owned rules.");
  EXPECT_EQ(record.at("severity").as_string(), "Info");

  auto one = httpRequest(port(), "GET", "/api/actions/rules");
  ASSERT_EQ(one.status, 200);
  auto rules = parse(one).at("rules").as_array();
  ASSERT_EQ(rules.size(), 1u);
  // The port comes back as a string, and the raw listing is not included in the rule.
  EXPECT_EQ(rules[0].at("port").as_string(), "445");
  EXPECT_EQ(rules[0].at("action").as_string(), "Block");
  EXPECT_FALSE(rules[0].as_object().contains("raw"));
  EXPECT_EQ(newRecord(before + 1).at("message").as_string(), "Firewall inventory returned 1 Ostrel-owned rules.");

  auto broken = httpRequest(port(), "GET", "/api/actions/rules");
  ASSERT_EQ(broken.status, 500);
  auto body = parse(broken);
  EXPECT_EQ(body.at("error").as_string(), "nft listing: no \"nftables\" list in its output");
  EXPECT_TRUE(body.at("result").at("rules").is_null());
  EXPECT_EQ(body.at("result").at("stdout").as_string(), R"([{"name":"Ostrel-Block-Inbound-445-TCP","port":445}])");
  // A failed inventory is recorded at Medium, unlike the failed firewall changes above, which are
  // recorded at High.
  record = newRecord(before + 2);
  EXPECT_EQ(record.at("severity").as_string(), "Medium");
  EXPECT_EQ(record.at("message").as_string(),
            "Firewall inventory failed: nft listing: no \"nftables\" list in its output");

  // This local variable named post hides the post helper for the rest of the test. The wrong
  // method is rejected with 405 before any nft call, so the count stays at 3.
  auto post = httpRequest(port(), "POST", "/api/actions/rules", {tokenHeader()}, "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_TRUE(post.header("Content-Type").starts_with("text/plain"));
  EXPECT_EQ(tools->calls("nft").size(), 3u);
}

TEST_F(Actions, ClientThatGoesAwayKillsTheRunningTool) {
  // The single step makes nft hang until it is killed.
  tools->script("nft", {{"", "", 0, true}});
  size_t before = timeline().size();
  {
    HttpConnection client(port());
    ASSERT_TRUE(client.send(requestText("POST", "/api/actions/block-port", port(), {tokenHeader()},
                                        R"({"protocol":"tcp","port":445,"confirm":true})")));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!tools->hungProcesses("nft", 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(tools->hungProcesses("nft", 1)) << "nft never started";
  }  // the client leaves without waiting for the answer
  // value_or turns "none found" into an empty list. The size assertion then fails with a count
  // instead of throwing.
  auto hung = tools->hungProcesses("nft", 1).value_or(std::vector<pid_t>{});
  ASSERT_EQ(hung.size(), 2u);
  for (pid_t pid : hung) {
    // Each recorded pid must exit after the client has gone.
    EXPECT_TRUE(ostrel::testing::processEnds(pid)) << "pid " << pid << " outlived its request";
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The record is written only after the tool has been killed, so the test polls for it rather
  // than reading the timeline at once.
  while (timeline().size() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto record = newRecord(before);
  EXPECT_EQ(record.at("message").as_string(), "block-port failed for TCP/445: killed: context canceled");
}

TEST_F(Actions, TerminatesOnlyTheProcessBehindACurrentEndpoint) {
  ListeningChild child;
  // The engine's own pid is one of the targets that must be refused.
  const std::string ownPid = std::to_string(engine->process().pid());
  size_t timelineBefore = timeline().size();
  size_t capturesBefore = captures();

  // Refused before anything is captured.
  for (std::string body : {std::string(R"({"pid":4,"fingerprint":"x","confirm":true})"),
                           R"({"pid":)" + ownPid + R"(,"fingerprint":"x","confirm":true})",
                           R"({"pid":)" + std::to_string(child.pid()) + R"(,"fingerprint":"","confirm":true})",
                           R"({"pid":)" + std::to_string(child.pid()) + R"(,"fingerprint":"x"})"}) {
    SCOPED_TRACE(body);
    auto reply = post("/api/actions/kill-process", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parse(reply).at("error").as_string(),
              "pid above 4, active endpoint fingerprint, and confirm=true are required for execution");
  }
  // Refusals happen before any capture.
  EXPECT_EQ(captures(), capturesBefore);

  // An endpoint the process does not have: refused after a fresh capture, which is also
  // the engine's latest snapshot from then on.
  const std::string pid = std::to_string(child.pid());
  // A fingerprint naming an endpoint the child does not have. The check takes a fresh capture,
  // which is why captures() rises by exactly one.
  auto stale = post("/api/actions/kill-process",
                    R"({"pid":)" + pid + R"(,"fingerprint":"tcp|127.0.0.1|1||0|)" + pid + R"(","confirm":true})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(parse(stale).at("error").as_string(), "process endpoint identity changed; refresh before terminating");
  EXPECT_EQ(captures(), capturesBefore + 1);

  std::string fingerprint, name;
  // The sampler does not run again for an hour, so the child's listener is visible here only
  // because of the capture the stale request just took.
  auto view = json::parse(httpRequest(port(), "GET", "/api/snapshot").body);
  for (const auto& e : view.at("endpoints").as_array()) {
    // If several endpoints match both pid and port, the last one wins.
    if (e.at("Pid").as_int64() == child.pid() && e.at("Port").as_int64() == child.port()) {
      fingerprint = e.at("Fingerprint").as_string().c_str();
      name = e.at("ProcessName").as_string().c_str();
    }
  }
  ASSERT_FALSE(fingerprint.empty()) << "the child's listener is not in the snapshot";
  ASSERT_FALSE(name.empty());

  auto ready = post("/api/actions/kill-process",
                    R"({"pid":)" + pid + R"(,"fingerprint":")" + fingerprint + R"(","dryRun":true})");
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, R"({"action":"kill-process","dryRun":true,"fingerprint":")" + fingerprint + R"(","pid":)" +
                            pid + R"(,"processName":")" + name + R"(","status":"ready"})" + "\n");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(timeline().size(), timelineBefore) << "neither refusals nor a dry run are noted";

  auto done = post("/api/actions/kill-process",
                   R"({"pid":)" + pid + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"action":"kill-process","pid":)" + pid + R"(,"processName":")" + name +
                           R"(","status":"terminated"})" + "\n");
  // 128 + SIGKILL is the shell convention for a process ended by that signal.
  EXPECT_EQ(child.awaitExit(5s), 128 + SIGKILL);
  auto record = newRecord(timelineBefore);
  EXPECT_EQ(record.at("message").as_string(), "Terminated " + name + " (PID " + pid + ").");
  EXPECT_EQ(record.at("severity").as_string(), "High");

  // The endpoint has closed with its process.
  auto gone = post("/api/actions/kill-process",
                   R"({"pid":)" + pid + R"(,"fingerprint":")" + fingerprint + R"(","confirm":true})");
  // The child's listener closed when it died, so the same fingerprint no longer matches and the
  // request is refused with 409. Refusals add no record.
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(timeline().size(), timelineBefore + 1);
}

}  // namespace
