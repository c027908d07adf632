// The snapshot command as a user runs it: a real process reading the machine's real
// sockets, including ones this test opens.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "collector/process.h"
#include "support/child_posix.h"
#include "support/sockets_posix.h"

namespace json = boost::json;
using ostrel::testing::runProgram;
using ostrel::testing::RunResult;
using ostrel::testing::TestSocket;

namespace {

RunResult runService(std::vector<std::string> args) {
  args.insert(args.begin(), OSTREL_SERVICE_BIN);
  return runProgram(args);
}

const json::object* findSocket(const json::array& sockets, const std::string& protocol, const std::string& addr,
                               int port) {
  for (const auto& v : sockets) {
    const auto& s = v.as_object();
    if (s.at("protocol").as_string() == protocol && s.at("local_addr").as_string() == addr &&
        s.at("local_port").as_int64() == port)
      return &s;
  }
  return nullptr;
}

TEST(SnapshotCommand, ShowsOwnSocketsWithProcessAndScope) {
  auto any = TestSocket::tcpListener("0.0.0.0");
  auto loop = TestSocket::tcpListener("127.0.0.1");
  auto udp6 = TestSocket::udp("::1");
  RunResult r = runService({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "compact output is one line";
  json::object snap = json::parse(r.out).as_object();
  EXPECT_EQ(snap.at("platform").as_string(), "linux");
  const auto& sockets = snap.at("sockets").as_array();

  const std::string exe = ostrel::testing::selfExePath();
  const std::string name = ostrel::collector::processNameFromPath(exe);
  struct Expect {
    const char* protocol;
    const char* addr;
    int port;
    const char* state;
    const char* scope;
  } cases[] = {
      {"tcp", "0.0.0.0", any.port(), "LISTENING", "all_interfaces"},
      {"tcp", "127.0.0.1", loop.port(), "LISTENING", "loopback"},
      {"udp", "::1", udp6.port(), "LISTENING", "loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.addr);
    const json::object* s = findSocket(sockets, c.protocol, c.addr, c.port);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->at("state").as_string(), c.state);
    EXPECT_EQ(s->at("scope").as_string(), c.scope);
    EXPECT_EQ(s->at("pid").as_int64(), getpid());
    EXPECT_EQ(s->at("process_name").as_string(), name);
    EXPECT_EQ(s->at("exe_path").as_string(), exe);
    EXPECT_FALSE(s->contains("remote_port"));
    if (std::string(c.protocol) == "udp") {
      EXPECT_FALSE(s->contains("remote_addr"));
    } else {
      EXPECT_EQ(s->at("remote_addr").as_string(), "0.0.0.0");
    }
  }
}

TEST(SnapshotCommand, MetricsAgreeWithTheSockets) {
  RunResult r = runService({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.err;
  json::object snap = json::parse(r.out).as_object();
  const auto& sockets = snap.at("sockets").as_array();
  const auto& m = snap.at("metrics").as_object();
  int64_t attributed = 0;
  for (const auto& v : sockets) attributed += v.as_object().at("pid").as_int64() > 0;
  EXPECT_EQ(m.at("socket_count").as_int64(), static_cast<int64_t>(sockets.size()));
  EXPECT_EQ(m.at("attributed_count").as_int64(), attributed);
  EXPECT_EQ(m.at("unattributed_count").as_int64(), static_cast<int64_t>(sockets.size()) - attributed);
  EXPECT_EQ(m.at("collector").as_string(), "linux_sock_diag");
  std::vector<std::string> stages;
  for (const auto& kv : m.at("stage_duration_ms").as_object()) stages.emplace_back(kv.key());
  EXPECT_EQ(stages, (std::vector<std::string>{"hostname_lookup", "linux_socket_normalization", "linux_tcp4_sockets",
                                              "linux_tcp6_sockets", "linux_udp4_sockets", "linux_udp6_sockets",
                                              "socket_collection"}));
  std::vector<std::string> gauges;
  double rows = 0;
  for (const auto& kv : m.at("gauges").as_object()) {
    gauges.emplace_back(kv.key());
    rows += kv.value().to_number<double>();
  }
  EXPECT_EQ(gauges,
            (std::vector<std::string>{"linux_tcp4_rows", "linux_tcp6_rows", "linux_udp4_rows", "linux_udp6_rows"}));
  EXPECT_EQ(rows, static_cast<double>(sockets.size()));
  // Sorted by protocol, then port, then address text.
  for (size_t i = 1; i < sockets.size(); ++i) {
    const auto& a = sockets[i - 1].as_object();
    const auto& b = sockets[i].as_object();
    auto key = [](const json::object& s) {
      return std::tuple(std::string(s.at("protocol").as_string()), s.at("local_port").as_int64(),
                        std::string(s.at("local_addr").as_string()));
    };
    EXPECT_LE(key(a), key(b)) << i;
  }
}

TEST(SnapshotCommand, PrettyOutputIsIndented) {
  RunResult r = runService({"snapshot", "-pretty"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"captured_at\": \"")) << r.out.substr(0, 40);
  EXPECT_TRUE(r.out.ends_with("\n  }\n}\n"));
  EXPECT_NO_THROW(json::parse(r.out));
}

// A first capture shares the reading of many descriptors out among threads when it can.
// An account that may start no thread at all still gets the whole capture: the socket
// of a process of its own that holds thousands of descriptors is attributed to it. They
// are descriptors of a file but for that one, so that engines other tests run meanwhile
// see no crowd of sockets come and go.
TEST(SnapshotCommand, AnAccountThatMayStartNoThreadStillGetsTheWholeCapture) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the capture as another account";
  constexpr uid_t kAccount = 61234;  // no process of the machine's own runs as it
  constexpr int kHeld = 2200;        // more descriptors than one thread reads alone
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    rlimit files{kHeld + 100, kHeld + 100};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) ::_exit(3);
    const int file = ::open("/dev/null", O_RDONLY);
    for (int i = 0; i < kHeld; ++i) {
      if (::dup(file) < 0) ::_exit(3);
    }
    // Changing account makes a process unreadable to that account until it says otherwise.
    if (::setresgid(kAccount, kAccount, kAccount) != 0 || ::setresuid(kAccount, kAccount, kAccount) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 1) != 0) {
      ::_exit(4);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  const bool holding = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  RunResult r;
  if (holding) {
    // The holder and the capture are the account's two processes; with that as its
    // limit, starting a thread fails.
    const std::string id = std::to_string(kAccount);
    // Under the sanitizers: the leak check at exit needs a thread of its own, and the
    // folder their reports go to is not the account's to write, so they go to the error
    // output, which a failure shows.
    r = runProgram({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
                    "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/prlimit",
                    "--nproc=2", OSTREL_SERVICE_BIN, "snapshot"});
  }
  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(holding) << "the holder exited with " << WEXITSTATUS(status);
  ASSERT_EQ(r.status, 0) << r.err;
  int64_t attributed = 0;
  const json::value snap = json::parse(r.out);
  for (const auto& v : snap.at("sockets").as_array()) attributed += v.at("pid").as_int64() == holder;
  EXPECT_EQ(attributed, 1);
}

TEST(CommandLine, StatusesAndMessages) {
  const std::string usage =
      "ostrel snapshot [-pretty] [-table [-wide]] [filters]\n"
      "ostrel watch [-interval 500ms] [-pretty] [-table] [filters]\n"
      "ostrel serve [-config ostrel.config.json] [-addr 127.0.0.1:8877] [-interval 500ms] [-history history.db|off]\n"
      "ostrel history [-history history.db] [-endpoints] [filters] [-since 24h] [-json|-ndjson]\n"
      "ostrel service install|uninstall|start|stop|status|run\n"
      "ostrel help\n"
      "filters: -listening -port N -proc NAME -pid N -scope all_interfaces|specific_interface|loopback|unknown -proto "
      "tcp|udp\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or "" when anything non-empty is fine ("*")
    std::string errContains;
  } cases[] = {
      {{}, 2, usage, ""},
      {{"Snapshot"}, 2, usage, ""},
      {{"snapshot", "-x"},
       2,
       "",
       "flag provided but not defined: -x\nRun \"ostrel-service snapshot -h\" to see every flag with an example.\n"},
      {{"snapshot", "-h"}, 0, "", "Usage of snapshot:\n  -listening\n"},
      {{"snapshot", "-h"},
       0,
       "",
       "  -pretty\n    \tpretty-print JSON\n    \texample: ostrel-service snapshot -pretty\n"},
      {{"watch", "-interval", "abc"}, 2, "", "invalid value \"abc\" for flag -interval: parse error\n"},
      {{"watch", "-interval", "0s"}, 2, "", "must be positive"},
      {{"watch", "-interval=-1s"}, 2, "", "must be positive"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = runService(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
  }
}

TEST(CommandLine, WordsAfterTheFlagsAreIgnored) {
  RunResult r = runService({"snapshot", "-pretty=false", "extra", "-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NO_THROW(json::parse(r.out));
}

}  // namespace
