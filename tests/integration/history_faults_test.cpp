// The history store under the faults a machine throws at it, with real engines and
// real files: killed mid-write, a full disk, a damaged file, a store in a place that
// another account could swap, a flood of refused requests from another account.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "history/sqlite.h"
#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/private_network_posix.h"
#include "support/sockets_posix.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ostrel::testing::EngineProcess;
using ostrel::testing::httpRequest;
using ostrel::testing::TestSocket;

namespace {

class Folder {
 public:
  Folder() {
    char name[] = "/tmp/ostrel-history-faults-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

json::value getJSON(int port, const std::string& target) { return json::parse(httpRequest(port, "GET", target).body); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

size_t countMessages(int port, const std::string& part) {
  size_t n = 0;
  auto timeline = getJSON(port, "/api/timeline");
  for (const auto& r : timeline.at("events").as_array()) {
    if (std::string(r.at("message").as_string()).find(part) != std::string::npos) ++n;
  }
  return n;
}

// A child that opens and closes loopback connections without pause, so that every
// capture has events to store; ended with the object.
class SocketChurn {
 public:
  SocketChurn() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlives the test, however the test ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        auto listener = TestSocket::tcpListener("127.0.0.1");
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(listener.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(2ms);
        ::close(client);
      }
    }
  }
  ~SocketChurn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string integrity(const std::string& path) {
  auto db = ostrel::history::Database::open(path, ostrel::history::OpenMode::readWrite);
  if (!db) return db.error().message();
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return check.error().message();
  auto row = check->step();
  if (!row || !*row) return "no answer";
  return check->text(0);
}

int64_t storedEntries(const std::string& path) {
  auto db = ostrel::history::Database::open(path, ostrel::history::OpenMode::readOnly);
  if (!db) return -1;
  auto n = db->queryInt("SELECT count(*) FROM entries");
  return n ? *n : -1;
}

TEST(HistoryFaults, AnEngineKilledWhileWritingLeavesASoundStore) {
  Folder folder;
  const std::string store = folder.at("history.db");
  SocketChurn churn;
  std::mt19937 random(42);
  int64_t before = 0;
  for (int run = 0; run < 20; ++run) {
    {
      EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", store}, "50ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 500));
      engine.process().signalAndWait(SIGKILL, 10s);
    }
    ASSERT_EQ(integrity(store), "ok") << "after kill " << run + 1;
    int64_t now = storedEntries(store);
    // What a killed engine had written stays; only its unwritten queue is lost.
    EXPECT_GE(now, before) << "after kill " << run + 1;
    before = now;
  }
  EXPECT_GT(before, 0);
}

TEST(HistoryFaults, AFullDiskDegradesTheHistoryAndWritingResumesWithSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Folder folder;
  const std::string disk = folder.at("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};

  SocketChurn churn;
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", disk + "/history.db"}, "100ms");
  auto status = [&] { return getJSON(engine.port(), "/api/health").at("history"); };
  ASSERT_EQ(status().at("status"), "ok");
  {
    // Fills what is left of the disk.
    std::ofstream filler(disk + "/filler", std::ios::binary);
    std::string block(64 << 10, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  ASSERT_TRUE(waitFor([&] { return status().at("status") == "degraded"; }, 30s)) << json::serialize(status());
  EXPECT_NE(std::string(status().at("reason").as_string()).find("full"), std::string::npos)
      << json::serialize(status());
  // Sampling and serving go on; the degradation is said once.
  EXPECT_EQ(httpRequest(engine.port(), "GET", "/api/snapshot").status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(countMessages(engine.port(), "History store is degraded"), 1u);

  fs::remove(disk + "/filler");
  ASSERT_TRUE(waitFor([&] { return status().at("status") == "ok"; }, 30s)) << json::serialize(status());
  EXPECT_EQ(countMessages(engine.port(), "History store writes again."), 1u);
  // What waited in memory while the disk was full reached the store.
  auto events = getJSON(engine.port(), "/api/history?type=socket_opened&limit=5").at("entries").as_array();
  EXPECT_FALSE(events.empty());
}

TEST(HistoryFaults, ADamagedFileIsMovedAsideAndSaidAsHigh) {
  Folder folder;
  const std::string store = folder.at("history.db");
  {
    std::ofstream out(store, std::ios::binary);
    out << "SQLite format 3" << '\0' << std::string(4000, '\x7f');
  }
  ::chmod(store.c_str(), 0600);
  EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", store});
  EXPECT_EQ(getJSON(engine.port(), "/api/health").at("history").at("status"), "ok");
  bool said = false;
  auto timeline = getJSON(engine.port(), "/api/timeline");
  for (const auto& r : timeline.at("events").as_array()) {
    said |= r.at("type") == "history" && r.at("severity") == "High" &&
            std::string(r.at("message").as_string()).find("moved aside to " + store + ".corrupt-") != std::string::npos;
  }
  EXPECT_TRUE(said);
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(folder.at(""))) {
    aside += entry.path().filename().string().starts_with("history.db.corrupt-") &&
             !entry.path().filename().string().ends_with("-wal") && !entry.path().filename().string().ends_with("-shm");
  }
  EXPECT_EQ(aside, 1u);
}

TEST(HistoryFaults, AStoreOthersCouldSwapIsRefusedNotFollowed) {
  Folder folder;
  fs::create_directory(folder.at("real"));
  fs::create_directory_symlink(folder.at("real"), folder.at("linked"));
  std::ofstream(folder.at("shared.db")).close();
  ::chmod(folder.at("shared.db").c_str(), 0660);
  struct Case {
    std::string store;
    std::string reason;
  } cases[] = {
      {folder.at("linked") + "/history.db", folder.at("linked") + " is a symbolic link"},
      {folder.at("shared.db"), folder.at("shared.db") + " may be written by other accounts"},
  };
  for (const auto& c : cases) {
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", c.store});
    auto history = getJSON(engine.port(), "/api/health").at("history");
    EXPECT_EQ(history.at("status"), "unavailable");
    EXPECT_EQ(history.at("reason"), c.reason.c_str());
    EXPECT_EQ(httpRequest(engine.port(), "GET", "/api/history").status, 503);
  }
  EXPECT_TRUE(fs::is_empty(folder.at("real"))) << "nothing was made through the link";
}

TEST(HistoryFaults, AFloodOfRefusedRequestsLeavesTheListenerOnRecord) {
  ASSERT_EQ(::geteuid(), 0u) << "the flood is sent as nobody to an engine of root";
  // The engine reads every socket of its network: a namespace of the test's own keeps
  // the sockets of whatever else the machine runs out of the 200 records.
  auto failed = ostrel::testing::inPrivateNetwork([] {
    Folder folder;
    EngineProcess engine(OSTREL_SERVICE_BIN, {"-history", folder.at("history.db")}, "100ms");
    auto listener = TestSocket::tcpListener("0.0.0.0");
    const std::string opened = "socket_opened TCP/" + std::to_string(listener.port()) + " (";
    ASSERT_TRUE(waitFor([&] { return countMessages(engine.port(), opened) == 1; }));

    auto flood = ostrel::testing::runProgram(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", OSTREL_TEST_CLIENT_BIN, "repeat",
         "2000", std::to_string(engine.port()), "POST", "/api/baseline", "{}"},
        180s);
    ASSERT_EQ(flood.status, 0) << flood.err;
    EXPECT_EQ(flood.out, "403 2000\n");
    // The flood's sockets reach the timeline a capture later.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(countMessages(engine.port(), opened), 1u) << "the listener's record is still there";
    size_t refusals = countMessages(engine.port(), "Refused POST /api/baseline from nobody");
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 3u) << "one record per caller per minute";
    EXPECT_GE(countMessages(engine.port(), " times this minute."), 1u);
    // A line a minute for each kind of change and each program (the client, the engine,
    // none for a closing connection), over the minutes the flood took.
    EXPECT_LE(countMessages(engine.port(), "a connection to the engine's port."), 3u * 3u * 4u);

    // The history keeps the listener, and the connections one by one.
    const std::string listenerEvents = "/api/history?type=socket_opened&port=" + std::to_string(listener.port());
    EXPECT_TRUE(
        waitFor([&] { return getJSON(engine.port(), listenerEvents).at("entries").as_array().size() == 1; }, 10s));
    auto connections =
        getJSON(engine.port(), "/api/history?type=socket_opened&port=" + std::to_string(engine.port()) + "&limit=1000");
    EXPECT_GT(connections.at("entries").as_array().size(), 100u);
    EXPECT_EQ(getJSON(engine.port(), "/api/health").at("history").at("notStored").as_int64(), 0);
  });
  if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
}

}  // namespace
