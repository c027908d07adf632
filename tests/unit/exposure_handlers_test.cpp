// The baseline, comparison and analysis routes through the engine's own routing, with
// a scripted capture and a real baseline file.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "base/files.h"
#include "exposure/baseline.h"
#include "unit/baseline_fixture.h"
#include "unit/temp_dir.h"

namespace ostrel::server {
namespace {

namespace json = boost::json;
using testing::serverWithBaseline;
using testing::TempDir;

core::Socket listener(const char* address, int64_t port, int64_t pid = 42) {
  std::string a = address;
  return core::Socket{"tcp",       a,   port,     "0.0.0.0", 0,
                      "LISTENING", pid, "server", "",        a == "0.0.0.0" ? "all_interfaces" : "loopback"};
}

// Each test gets a fresh temporary folder and a server whose baseline path lies in data/ under it;
// no baseline file exists until a test writes one or saves through the route.
class ExposureRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("data/ostrel-baseline.json");
    s_ = serverWithBaseline(path_);
    present_ = core::newSnapshot("h", {listener("127.0.0.1", 8877)});
    // Every capture the server asks for comes here and is counted, so a test can prove that no
    // snapshot was taken; it answers with whatever present_ holds at that moment.
    s_->setSnapshotFn([this](const base::Context&) -> base::Result<core::Snapshot> {
      ++captures_;
      if (!captureError_.empty()) return base::fail(captureError_);
      return present_;
    });
  }

  // The present changes at the next capture, as the sampler would take it.
  void capture(core::Snapshot next) {
    // The server keeps the snapshot it last captured, so present_ must be replaced before
    // captureSnapshot runs or the next route would still see the old one.
    present_ = std::move(next);
    ASSERT_TRUE(s_->captureSnapshot(base::Context()));
  }

  // Goes through the server's real routing with a Host header and the server's own token, then
  // serves the request directly on the test thread. h.blocks may be empty, so it is checked before
  // it is called.
  http::Response call(const std::string& method, const std::string& path, const std::string& query = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    r.headers = {{"Host", "127.0.0.1:8877"}, {"X-Ostrel-Token", s_->token()}};
    const http::Handler& h = s_->route(r);
    EXPECT_TRUE(h.blocks && h.blocks()) << path << " reads files and must not run on an I/O thread";
    http::Response resp;
    h.serve(r, resp);
    return resp;
  }

  // Flattens each record to "type severity message" in the order list() returns them; the
  // SaveThenCompare test shows that order is newest first.
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    for (const auto& r : s_->timeline().list()) out.push_back(r.type + " " + r.severity + " " + r.message);
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Server> s_;
  core::Snapshot present_;
  std::string captureError_;
  std::atomic<int> captures_{0};
};

// Keys come out in the object's own order, so the tests below also pin the order in which the
// response fields are written.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// Three states count as no valid baseline: no file (and no data folder) on the first pass, a file
// holding only an empty socket list, and text that is not JSON.
TEST_F(ExposureRoutes, CompareWithoutAValidBaselineIs404AndRecordsNothing) {
  for (const char* content : {"", "{\"sockets\":[]}", "not json"}) {
    if (*content) dir_.write("data/ostrel-baseline.json", content);
    http::Response r = call("GET", "/api/compare");
    EXPECT_EQ(r.status, 404) << content;
    EXPECT_EQ(r.headers.at(0).value, "application/json");
    // The JSON body ends with a newline after the closing brace.
    ASSERT_TRUE(r.body.ends_with("}\n"));
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(keysOf(body),
              (std::vector<std::string>{"BaselineUtc", "Changes", "ComparedAtUtc", "CurrentUtc", "message"}));
    EXPECT_TRUE(body.at("BaselineUtc").is_null());
    EXPECT_TRUE(body.at("Changes").as_array().empty());
    EXPECT_EQ(body.at("message").as_string(), "No baseline saved yet.");
    EXPECT_TRUE(base::parseRfc3339(std::string(body.at("CurrentUtc").as_string())));
    // The data folder is created only after the first pass, so that pass runs with the whole path
    // missing.
    if (!*content) std::filesystem::create_directory(testing::utf8Path(dir_.path("data")));
  }
  EXPECT_TRUE(timeline().empty());
  // Even the 404 answer's CurrentUtc comes without a capture: the route has to find a valid
  // baseline before it asks for a snapshot.
  EXPECT_EQ(captures_, 0) << "no snapshot is taken without a baseline";
}

TEST_F(ExposureRoutes, SaveThenCompare) {
  http::Response saved = call("POST", "/api/baseline");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto body = json::parse(saved.body).as_object();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"capturedAtUtc", "endpointCount", "path", "status"}));
  // One endpoint, because present_ holds the single listener on port 8877 set up in SetUp.
  EXPECT_EQ(body.at("endpointCount").as_int64(), 1);
  EXPECT_EQ(body.at("status").as_string(), "saved");
  // The reported path is the absolute form of the configured relative path, and the same text
  // appears in the timeline record.
  EXPECT_EQ(body.at("path").as_string(), exposure::absolutePath(path_));
  EXPECT_EQ(body.at("capturedAtUtc").as_string(), base::formatRfc3339(present_.capturedAt));
  std::string file = *base::readFile(path_);
  EXPECT_EQ(json::parse(file).at("sockets").as_array().size(), 1u);

  http::Response same = call("GET", "/api/compare");
  ASSERT_EQ(same.status, 200);
  auto comparison = json::parse(same.body).as_object();
  // A successful comparison writes its keys in a fixed order that is not alphabetical.
  EXPECT_EQ(keysOf(comparison), (std::vector<std::string>{"ComparedAtUtc", "BaselineUtc", "CurrentUtc", "Changes"}));
  EXPECT_TRUE(comparison.at("Changes").as_array().empty());

  core::Snapshot later = core::newSnapshot("h", {listener("127.0.0.1", 8877), listener("0.0.0.0", 8080, 77)});
  capture(later);
  // An empty includeTransient value still gives exactly one change: the added listener on all
  // interfaces, reported as New and High with its pid 77.
  http::Response changed = call("GET", "/api/compare", "includeTransient=");
  auto changes = json::parse(changed.body).at("Changes").as_array();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].at("Change").as_string(), "New");
  EXPECT_EQ(changes[0].at("Severity").as_string(), "High");
  EXPECT_EQ(changes[0].at("Pid").as_int64(), 77);
  EXPECT_EQ(json::parse(changed.body).at("CurrentUtc").as_string(), base::formatRfc3339(later.capturedAt));

  // Three records, newest first: the second compare, the first compare, then the save.
  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            "compare Info Compared current snapshot with baseline: 1 changes.",
                            "compare Info Compared current snapshot with baseline: 0 changes.",
                            "baseline Info Baseline saved to " + exposure::absolutePath(path_) + ".",
                        }));
}

TEST_F(ExposureRoutes, FailedSavesAnswer500AndKeepTheOldBaseline) {
  ASSERT_EQ(call("POST", "/api/baseline").status, 200);
  std::string old = *base::readFile(path_);
  size_t records = timeline().size();

  // No snapshot: nothing is written.
  auto failing = serverWithBaseline(path_);
  failing->setSnapshotFn(
      [](const base::Context&) -> base::Result<core::Snapshot> { return base::fail("capture failed: access denied"); });
  http::Request r;
  r.method = "POST";
  r.path = "/api/baseline";
  r.headers = {{"Host", "127.0.0.1:8877"}, {"X-Ostrel-Token", failing->token()}};
  http::Response noSnapshot;
  failing->route(r).serve(r, noSnapshot);
  EXPECT_EQ(noSnapshot.status, 500);
  EXPECT_EQ(noSnapshot.body, "capture failed: access denied\n");
  EXPECT_TRUE(failing->timeline().list().empty());

  // The target became a folder that holds a file: the replacement is refused.
  std::filesystem::remove(testing::utf8Path(path_));
  std::filesystem::create_directory(testing::utf8Path(path_));
  dir_.write("data/ostrel-baseline.json/inside", old);
  http::Response refused = call("POST", "/api/baseline");
  EXPECT_EQ(refused.status, 500);
  // The error text begins with "replace baseline: " and is sent as plain text, not JSON.
  EXPECT_EQ(refused.body.rfind("replace baseline: ", 0), 0u) << refused.body;
  EXPECT_EQ(refused.headers.at(0).value, "text/plain; charset=utf-8");
  EXPECT_EQ(timeline().size(), records);
  // After the refused save the data folder still holds only the folder with the target's name.
  EXPECT_EQ(testing::folderNames(dir_.path("data")), std::vector<std::string>{"ostrel-baseline.json"});
}

// GET on the save route is 405, and POST without the token header is 401; neither one writes the
// baseline file.
TEST_F(ExposureRoutes, TheBaselineRouteIsGuarded) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/baseline";
  r.headers = {{"Host", "127.0.0.1:8877"}};
  http::Response resp;
  s_->route(r).serve(r, resp);
  EXPECT_EQ(resp.status, 405);
  r.method = "POST";
  r.headers = {{"Host", "127.0.0.1:8877"}};
  http::Response noToken;
  s_->route(r).serve(r, noToken);
  EXPECT_EQ(noToken.status, 401);
  EXPECT_FALSE(std::filesystem::exists(testing::utf8Path(path_)));
}

TEST_F(ExposureRoutes, AnalysisWithAndWithoutBaseline) {
  // A single loopback listener gives exactly one finding, with or without a baseline.
  present_ = core::newSnapshot("h", {listener("127.0.0.1", 3389)});
  // Both a missing baseline and a JSON object with no sockets give an empty drift list and the
  // posture "Stable".
  for (const char* content : {"", "{}"}) {
    if (*content) dir_.write("data/ostrel-baseline.json", content);
    http::Response r = call("GET", "/api/nai");
    ASSERT_EQ(r.status, 200);
    auto report = json::parse(r.body).as_object();
    EXPECT_TRUE(report.at("drift").as_array().empty());
    EXPECT_EQ(report.at("driftCount").as_int64(), 0);
    EXPECT_EQ(report.at("posture").as_string(), "Stable");
    EXPECT_EQ(report.at("findings").as_array().size(), 1u);
    if (!*content) std::filesystem::create_directory(testing::utf8Path(dir_.path("data")));
  }
  ASSERT_EQ(call("POST", "/api/baseline").status, 200);
  size_t records = timeline().size();

  // An ESTABLISHED connection to the 3389 listener from a local ephemeral port. It counts as drift
  // only when transient endpoints are included (driftCount goes from 1 to 2) and does not change
  // the findings.
  core::Socket connection{"tcp", "127.0.0.1", 3389, "127.0.0.1", 50000, "ESTABLISHED", 9, "", "", "loopback"};
  capture(core::newSnapshot("h", {listener("127.0.0.1", 3389), listener("0.0.0.0", 8080, 77), connection}));
  auto report = json::parse(call("GET", "/api/nai").body).as_object();
  EXPECT_EQ(report.at("driftCount").as_int64(), 1);
  EXPECT_EQ(report.at("highCount").as_int64(), 2) << "one High finding and one new exposed listener";
  EXPECT_EQ(report.at("posture").as_string(), "Watch closely");
  // All three sockets of the new snapshot are counted in the attribution total.
  EXPECT_EQ(report.at("attribution").at("total").as_int64(), 3);
  auto transient = json::parse(call("GET", "/api/nai", "includeTransient=YES").body).as_object();
  EXPECT_EQ(transient.at("driftCount").as_int64(), 2);
  EXPECT_EQ(transient.at("findings"), report.at("findings"));
  EXPECT_EQ(timeline().size(), records) << "the analysis records nothing";

  auto failing = serverWithBaseline(path_);
  failing->setSnapshotFn([](const base::Context&) -> base::Result<core::Snapshot> { return base::fail("boom"); });
  http::Request r;
  r.method = "GET";
  r.path = "/api/nai";
  // No token header: the GET routes are reached without one, so the 500 below comes from the
  // failing capture and not from the guard.
  r.headers = {{"Host", "127.0.0.1:8877"}};
  http::Response failed;
  failing->route(r).serve(r, failed);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "boom\n");
  r.path = "/api/compare";
  http::Response compareFailed;
  // The compare route fails the same way here, because path_ now holds a valid baseline and the
  // route goes on to capture.
  failing->route(r).serve(r, compareFailed);
  EXPECT_EQ(compareFailed.status, 500);
  EXPECT_TRUE(failing->timeline().list().empty());
}

}  // namespace
}  // namespace ostrel::server
