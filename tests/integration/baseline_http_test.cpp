// The baseline, the comparison and the analysis as a user meets them: the real engine
// over HTTP, a real listener, a real file; and the file surviving an engine that is
// killed in the middle of saving.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/sockets_posix.h"
#include "unit/temp_dir.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::EngineProcess;
using ostrel::testing::HttpReply;
using ostrel::testing::httpRequest;
using ostrel::testing::TempDir;

namespace {

std::string tokenOf(int port) {
  std::string cookie = httpRequest(port, "GET", "/").header("Set-Cookie");
  return cookie.substr(cookie.find('=') + 1, 32);
}

HttpReply saveBaseline(int port, const std::string& token) {
  return httpRequest(port, "POST", "/api/baseline", {"X-Ostrel-Token: " + token});
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the files in the folder that its baseline's saves write on their way.
std::vector<std::string> temporaryFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".ostrel-baseline-") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Empty when the text is a whole baseline: one snapshot with a real capture time and
// as many sockets as its own metrics counted.
std::string baselineProblem(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return "not JSON (" + ec.message() + "): " + text.substr(0, 200);
  const json::object* o = v.if_object();
  if (!o) return "not an object";
  const json::value* at = o->if_contains("captured_at");
  if (!at || !at->is_string() || at->as_string().starts_with("0001-")) return "no capture time";
  const json::value* sockets = o->if_contains("sockets");
  if (!sockets || !sockets->is_array()) return "no sockets";
  if (sockets->as_array().size() != static_cast<size_t>(o->at("metrics").at("socket_count").as_int64())) {
    return "socket count differs";
  }
  return "";
}

const json::object* findChange(const json::array& changes, int64_t port) {
  for (const auto& c : changes) {
    if (c.at("Port").as_int64() == port && c.at("Change").as_string() == "New") return &c.as_object();
  }
  return nullptr;
}

TEST(BaselineOverHttp, SaveListenThenCompareAndAnalyse) {
  TempDir dir;
  std::string path = dir.path("state/ostrel-baseline.json");
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html", "-baseline", path});
  int port = engine.port();
  std::string token = tokenOf(port);

  auto none = httpRequest(port, "GET", "/api/compare");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body).at("message").as_string(), "No baseline saved yet.");
  auto noDrift = json::parse(httpRequest(port, "GET", "/api/nai").body);
  EXPECT_EQ(noDrift.at("driftCount").as_int64(), 0);

  auto saved = saveBaseline(port, token);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body).at("path").as_string(), path);
  EXPECT_EQ(baselineProblem(fileText(path)), "");
  // Read at once: the timeline keeps the last few hundred events, and a busy machine's
  // sockets coming and going would push the save out of it before long.
  std::vector<std::string> messages;
  auto timeline = json::parse(httpRequest(port, "GET", "/api/timeline").body);
  for (const auto& e : timeline.at("events").as_array()) messages.emplace_back(e.at("message").as_string());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Baseline saved to " + path + "."), messages.end());

  auto listener = ostrel::testing::TestSocket::tcpListener("0.0.0.0");
  const json::object* change = nullptr;
  json::value comparison;
  for (int attempt = 0; attempt < 100 && !change; ++attempt) {
    std::this_thread::sleep_for(100ms);
    auto reply = httpRequest(port, "GET", "/api/compare");
    ASSERT_EQ(reply.status, 200) << reply.body;
    comparison = json::parse(reply.body);
    change = findChange(comparison.at("Changes").as_array(), listener.port());
  }
  ASSERT_NE(change, nullptr) << "the new listener never showed up";
  EXPECT_EQ(change->at("Severity").as_string(), "High");
  EXPECT_EQ(change->at("Protocol").as_string(), "TCP");
  EXPECT_EQ(change->at("LocalAddress").as_string(), "0.0.0.0");
  EXPECT_EQ(change->at("BindingScope").as_string(), "AllInterfaces");
  EXPECT_EQ(change->at("Pid").as_int64(), getpid());

  auto report = json::parse(httpRequest(port, "GET", "/api/nai").body).as_object();
  ASSERT_NE(findChange(report.at("drift").as_array(), listener.port()), nullptr);
  int64_t highFindings = 0, newExposed = 0;
  for (const auto& f : report.at("findings").as_array()) highFindings += f.at("Severity").as_string() == "High";
  for (const auto& d : report.at("drift").as_array()) {
    newExposed += d.at("Change").as_string() == "New" && d.at("BindingScope").as_string() == "AllInterfaces";
  }
  EXPECT_GE(newExposed, 1);
  EXPECT_EQ(report.at("highCount").as_int64(), highFindings + newExposed);
  EXPECT_EQ(report.at("driftCount").as_int64(), static_cast<int64_t>(report.at("drift").as_array().size()));
}

TEST(BaselineOverHttp, KilledWhileSavingLeavesAWholeBaseline) {
  TempDir dir;
  std::string path = dir.path("ostrel-baseline.json");
  unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto started = std::chrono::steady_clock::now();
  int rounds = 0;
  // One left as if by an engine killed before this test, and files the clean-up must
  // not take for ours.
  dir.write(".ostrel-baseline-12345.tmp", "{\"half\": ");
  dir.write(".ostrel-baseline-12a45.tmp", "not ours");
  dir.write("notes.tmp", "not ours");
  while (rounds < 4 || (std::chrono::steady_clock::now() - started < 3s && rounds < 12)) {
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html", "-baseline", path});
    int port = engine.port();
    // The save the last round's kill broke off left no file behind once this engine answers.
    EXPECT_EQ(temporaryFiles(dir.path("")), std::vector<std::string>{".ostrel-baseline-12a45.tmp"})
        << "at the start of round " << rounds;
    std::string token = tokenOf(port);
    if (rounds == 0) {
      ASSERT_EQ(saveBaseline(port, token).status, 200);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&] {
        while (!stop) {
          try {
            if (saveBaseline(port, token).status == 200) ++saves;
          } catch (const std::exception&) {
            return;  // the engine is gone
          }
        }
      });
    }
    // A save takes some tens of milliseconds, most of it waiting for the disk; with
    // three clients one is always under way once the first has landed, so the kill
    // lands at a random step of one.
    auto firstSave = std::chrono::steady_clock::now() + 30s;
    while (saves == 0 && std::chrono::steady_clock::now() < firstSave) std::this_thread::sleep_for(5ms);
    EXPECT_GT(saves.load(), 0) << "no save answered in round " << rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
    EXPECT_EQ(engine.process().signalAndWait(SIGKILL, 5s), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_EQ(baselineProblem(fileText(path)), "") << "after round " << rounds;
    ASSERT_EQ(fileText(dir.path("notes.tmp")), "not ours");
    ++rounds;
  }
}

TEST(BaselineOverHttp, ManyClientsSavingAndReadingAtOnce) {
  TempDir dir;
  std::string path = dir.path("ostrel-baseline.json");
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-ui", "/nonexistent/page.html", "-baseline", path});
  int port = engine.port();
  std::string token = tokenOf(port);
  ASSERT_EQ(saveBaseline(port, token).status, 200);

  std::atomic<int> problems{0}, answered{0};
  std::vector<std::string> failures(8);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 12; ++i) {
        try {
          switch ((c + i) % 4) {
            case 0: {
              auto r = saveBaseline(port, token);
              if (r.status != 200) throw std::runtime_error("save " + std::to_string(r.status) + " " + r.body);
              break;
            }
            case 1: {
              auto r = httpRequest(port, "GET", "/api/compare?includeTransient=1");
              if (r.status != 200) throw std::runtime_error("compare " + std::to_string(r.status));
              json::parse(r.body).at("Changes").as_array();
              break;
            }
            case 2: {
              auto r = httpRequest(port, "GET", "/api/nai");
              if (r.status != 200) throw std::runtime_error("nai " + std::to_string(r.status));
              json::parse(r.body).at("drift").as_array();
              break;
            }
            default: {
              std::string problem = baselineProblem(fileText(path));
              if (!problem.empty()) throw std::runtime_error("file: " + problem);
            }
          }
          ++answered;
        } catch (const std::exception& e) {
          ++problems;
          failures[c] = e.what();
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(answered, 8 * 12);
}

}  // namespace
