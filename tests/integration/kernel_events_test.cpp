// The kernel's socket events as a user meets them: sockets that live a few milliseconds,
// far less than any capture interval, reported by `watch`, on the engine's event stream,
// in its timeline and its history, with the process that held them; and the fallback to
// polling where the kernel will not load the program. The BPF program is the one built
// into ostrel-service, loaded and verified by this machine's kernel.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_posix.h"
#include "support/engine_posix.h"
#include "support/http_client_posix.h"
#include "support/private_network_posix.h"
#include "support/stand_ins_posix.h"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Where the kernel's events can run at all; elsewhere the tests say why they skip.
std::optional<std::string> whyNoKernelEvents() {
  if (::geteuid() != 0) return "loading BPF programs needs root";
  struct stat st {};
  if (::stat("/sys/kernel/btf/vmlinux", &st) != 0) return "the kernel has no BTF";
  return std::nullopt;
}

#define SKIP_WITHOUT_KERNEL_EVENTS()                                 \
  do {                                                               \
    if (auto why = whyNoKernelEvents()) GTEST_SKIP() << *why << "."; \
  } while (0)

std::string ownName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int openSocket(int type, int port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  return fd;
}

int tcpListener() {
  int fd = openSocket(SOCK_STREAM);
  ::listen(fd, 4096);
  return fd;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  return fd;
}

// One end of a socket the test made and ended, as the events name it.
struct End {
  std::string what;
  std::string protocol;
  int localPort = 0;
  int remotePort = 0;  // 0: any
  bool matches(const json::object& socket) const {
    return socket.at("protocol").as_string() == protocol && socket.at("local_port").as_int64() == localPort &&
           (remotePort == 0 || (socket.contains("remote_port") && socket.at("remote_port").as_int64() == remotePort));
  }
};

// A UDP socket bound by its first datagram (no bind() call), closed 20 ms later.
End udpBoundBySending() {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in nobody = loopback(9);
  if (::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&nobody), sizeof nobody) != 1) {
    throw std::runtime_error("sendto failed");
  }
  End end{"UDP socket bound by its first send, 20 ms", "udp", boundPort(udp), 0};
  std::this_thread::sleep_for(20ms);
  ::close(udp);
  return end;
}

// A listener held 20 ms, a connection reset after 5 ms, one closed by FIN after 5 ms,
// a UDP socket bound for 20 ms and one its first send bound; every end of them.
std::vector<End> shortLivedSockets() {
  std::vector<End> ends;
  int listener = tcpListener();
  ends.push_back({"listener held 20 ms", "tcp", boundPort(listener), 0});
  std::this_thread::sleep_for(20ms);
  ::close(listener);

  int server = tcpListener();
  for (bool reset : {true, false}) {
    int client = connectTo(boundPort(server));
    int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    std::string how = reset ? "reset after 5 ms" : "closed by FIN after 5 ms";
    ends.push_back({"connection " + how, "tcp", boundPort(client), boundPort(server)});
    ends.push_back({"accepted connection " + how, "tcp", boundPort(server), boundPort(client)});
    std::this_thread::sleep_for(5ms);
    if (reset) {
      linger abort{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(client);
    ::close(accepted);
  }
  ::close(server);

  int udp = openSocket(SOCK_DGRAM);
  ends.push_back({"UDP socket bound 20 ms", "udp", boundPort(udp), 0});
  std::this_thread::sleep_for(20ms);
  ::close(udp);
  ends.push_back(udpBoundBySending());
  return ends;
}

// What one reader saw of each end: opened and closed events, with their owner.
class Sightings {
 public:
  explicit Sightings(std::vector<End> ends) : ends_(std::move(ends)) {}

  void add(const json::object& event) {
    const auto& socket = event.at("socket").as_object();
    std::string type(event.at("type").as_string());
    if (type != "socket_opened" && type != "socket_closed") return;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (!ends_[i].matches(socket)) continue;
      std::string name = socket.contains("process_name") ? std::string(socket.at("process_name").as_string()) : "";
      seen_[{i, type}] = std::to_string(socket.at("pid").as_int64()) + " " + name;
      if (event.contains("between_captures")) between_.insert(i);
    }
  }

  bool complete() const { return seen_.size() == 2 * ends_.size(); }

  // Every end opened and closed, by this process under its name unless owner says
  // another ("0 ": none known).
  void expectAll(const std::string& reader, std::string owner = {}) const {
    if (owner.empty()) owner = std::to_string(::getpid()) + " " + ownName();
    for (size_t i = 0; i < ends_.size(); ++i) {
      for (const char* type : {"socket_opened", "socket_closed"}) {
        auto it = seen_.find({i, type});
        if (it == seen_.end()) {
          ADD_FAILURE() << reader << ": no " << type << " for the " << ends_[i].what;
        } else {
          EXPECT_EQ(it->second, owner) << reader << ": " << type << " of the " << ends_[i].what;
        }
      }
      EXPECT_TRUE(between_.contains(i)) << reader << ": the " << ends_[i].what << " is not marked between captures";
    }
  }

 private:
  std::vector<End> ends_;
  std::map<std::pair<size_t, std::string>, std::string> seen_;
  std::set<size_t> between_;
};

// Waits until the watch says how it watches, and gives that line.
std::string watchMode(ostrel::testing::RunningProgram& watch) {
  std::string err;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    err += watch.stderrText();
    if (err.find("watching with") != std::string::npos || err.find("polling every") != std::string::npos) return err;
    std::this_thread::sleep_for(20ms);
  }
  return err;
}

// The frames of an event stream, read as they come.
class StreamReader {
 public:
  explicit StreamReader(int port) : conn_(port) {
    conn_.send(ostrel::testing::requestText("GET", "/events", port));
    auto deadline = Clock::now() + 5s;
    while (buffer_.find(": connected\n\n") == std::string::npos && Clock::now() < deadline) {
      if (auto some = conn_.readSome(100ms)) buffer_ += *some;
    }
  }

  // Every data frame that arrives within limit, until done says enough.
  void read(std::chrono::milliseconds limit, const std::function<bool(const std::string&, const json::object&)>& take) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      size_t end;
      while ((end = buffer_.find("\n\n")) != std::string::npos) {
        std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        size_t type = frame.find("event: "), data = frame.find("\ndata: ");
        if (type == std::string::npos || data == std::string::npos) continue;
        if (!take(frame.substr(type + 7, data - type - 7), json::parse(frame.substr(data + 7)).as_object())) return;
      }
      auto some = conn_.readSome(100ms);
      if (!some) return;
      buffer_ += *some;
    }
  }

 private:
  ostrel::testing::HttpConnection conn_;
  std::string buffer_;
};

json::object getJson(int port, const std::string& target) {
  auto reply = ostrel::testing::httpRequest(port, "GET", target);
  EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
  return json::parse(reply.body).as_object();
}

// /api/health once the sampler has chosen how it learns of changes and made its first
// capture (the reference: what it lists is not news, so a test's sockets come after it).
json::object settledHealth(int port) {
  json::object health;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    try {
      health = getJson(port, "/api/health");
      if (health.at("collector_reason") != json::value("the sampler has not started") &&
          !health.at("lastSnapshotMetrics").is_null()) {
        return health;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return health;
}

// A long reconciliation interval: no capture falls among the test's sockets, so all
// that is seen of them the kernel told.
const std::vector<std::string> kEventsOnly = {"-kernel-events=true", "-reconcile-interval", "30s"};

std::vector<std::string> watchArgs() {
  std::vector<std::string> args = {OSTREL_SERVICE_BIN, "watch"};
  args.insert(args.end(), kEventsOnly.begin(), kEventsOnly.end());
  return args;
}

// A watch and an engine, each in its own process on the kernel's events.
struct Listeners {
  ostrel::testing::RunningProgram watch{watchArgs()};
  std::string watchSays = watchMode(watch);
  ostrel::testing::EngineProcess engine{OSTREL_SERVICE_BIN, kEventsOnly};
  json::object health = settledHealth(engine.port());

  void expectEvents() const {
    ASSERT_NE(watchSays.find("watching with the kernel's socket events"), std::string::npos) << watchSays;
    ASSERT_EQ(health.at("collector_mode").as_string(), "events") << json::serialize(health);
  }
};

TEST(KernelEvents, ShortLivedSocketsReachWatchStreamAndTimeline) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  // In a network namespace of its own, the engine and the watch hear of this test's
  // sockets alone, whatever else the machine runs meanwhile.
  auto unavailable = ostrel::testing::inPrivateNetwork([&] {
    Listeners on;
    ASSERT_NO_FATAL_FAILURE(on.expectEvents());
    EXPECT_TRUE(on.health.at("collector_reason").is_null());
    auto& watch = on.watch;
    auto& engine = on.engine;
    StreamReader stream(engine.port());

    auto ends = shortLivedSockets();

    Sightings byWatch(ends), byStream(ends);
    auto deadline = Clock::now() + 10s;
    while (!byWatch.complete() && Clock::now() < deadline) {
      if (auto line = watch.readLine(200ms)) byWatch.add(json::parse(*line).as_object());
    }
    byWatch.expectAll("watch");
    stream.read(10s, [&](const std::string&, const json::object& event) {
      if (event.contains("socket")) byStream.add(event);
      return !byStream.complete();
    });
    byStream.expectAll("event stream");

    // The timeline says each, with the owner's name.
    std::set<std::string> messages;
    auto timeline = getJson(engine.port(), "/api/timeline");
    for (const auto& record : timeline.at("events").as_array()) {
      messages.insert(std::string(record.as_object().at("message").as_string()));
    }
    for (const auto& end : ends) {
      std::string protocol = end.protocol == "tcp" ? "TCP" : "UDP";
      for (const char* type : {"socket_opened", "socket_closed"}) {
        std::string message =
            std::string(type) + " " + protocol + "/" + std::to_string(end.localPort) + " (" + ownName() + ").";
        EXPECT_TRUE(messages.contains(message)) << "timeline has no \"" << message << "\" (" << end.what << ")";
      }
    }
    // A fleet sees it too.
    auto metrics = ostrel::testing::httpRequest(engine.port(), "GET", "/metrics");
    EXPECT_NE(metrics.body.find("\nostrel_kernel_events 1\n"), std::string::npos) << metrics.body;
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

// What the kernel told is in the engine's answers at once, not at the next capture: a
// page that loads between the two has no stream event to learn it from.
TEST(KernelEvents, TheEnginesSnapshotHoldsWhatTheKernelToldSinceItsCapture) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  auto unavailable = ostrel::testing::inPrivateNetwork([&] {
    ostrel::testing::EngineProcess engine{OSTREL_SERVICE_BIN, kEventsOnly};
    ASSERT_EQ(settledHealth(engine.port()).at("collector_mode").as_string(), "events");
    StreamReader stream(engine.port());
    auto listing = [&](int port) {
      auto snapshot = getJson(engine.port(), "/snapshot");
      for (const auto& s : snapshot.at("sockets").as_array()) {
        if (s.as_object().at("local_port") == json::value(port)) return std::optional(s.as_object());
      }
      return std::optional<json::object>();
    };
    auto listed = [&](int port) { return listing(port).has_value(); };
    // The capture's rows come through the kernel's changes whole.
    auto expectEnginesOwnListener = [&](const char* when) {
      auto own = listing(engine.port());
      ASSERT_TRUE(own) << when;
      for (auto [key, want] : {std::pair{"protocol", "tcp"}, std::pair{"state", "LISTENING"},
                               std::pair{"scope", "loopback"}, std::pair{"process_name", "ostrel-service"}}) {
        const json::value* got = own->if_contains(key);
        EXPECT_TRUE(got != nullptr && *got == want) << when << ", " << key << ": " << json::serialize(*own);
      }
    };
    auto told = [&](const char* type, int port) {
      bool seen = false;
      stream.read(10s, [&](const std::string& name, const json::object& event) {
        seen = name == type && event.contains("socket") &&
               event.at("socket").as_object().at("local_port") == json::value(port);
        return !seen;
      });
      return seen;
    };
    int server = tcpListener();
    const int port = boundPort(server);
    ASSERT_TRUE(told("socket_opened", port));
    EXPECT_TRUE(listed(port)) << "opened, yet not in /snapshot";
    expectEnginesOwnListener("after an opening");
    ::close(server);
    ASSERT_TRUE(told("socket_closed", port));
    EXPECT_FALSE(listed(port)) << "closed, yet still in /snapshot";
    expectEnginesOwnListener("after a closing");
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

TEST(KernelEvents, ThousandConnectionsInOneSecondReachWatchAndHistory) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  // In a network namespace of its own, the engine and the watch hear of this test's
  // sockets alone, whatever else the machine runs meanwhile.
  auto unavailable = ostrel::testing::inPrivateNetwork([&] {
    Listeners on;
    ASSERT_NO_FATAL_FAILURE(on.expectEvents());
    auto& watch = on.watch;
    auto& engine = on.engine;
    StreamReader stream(engine.port());

    int server = tcpListener();
    const int listenPort = boundPort(server);
    std::set<int64_t> clients;
    auto started = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      int client = connectTo(listenPort);
      int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      clients.insert(boundPort(client));
      ::close(client);
      ::close(accepted);
    }
    auto took = Clock::now() - started;
    ::close(server);
    ASSERT_LT(took, 1s) << "the connections took longer than the second they should fit in";
    ASSERT_EQ(clients.size(), 1000u);

    // watch: an opened event for each client end.
    std::set<int64_t> watched;
    auto deadline = Clock::now() + 15s;
    while (watched.size() < clients.size() && Clock::now() < deadline) {
      auto line = watch.readLine(200ms);
      if (!line) continue;
      auto event = json::parse(*line).as_object();
      const auto& socket = event.at("socket").as_object();
      if (event.at("type").as_string() == "socket_opened" && socket.contains("remote_port") &&
          socket.at("remote_port").as_int64() == listenPort && clients.contains(socket.at("local_port").as_int64())) {
        watched.insert(socket.at("local_port").as_int64());
      }
    }
    EXPECT_EQ(watched.size(), clients.size());
    EXPECT_EQ(watch.stderrText().find("lost"), std::string::npos);

    // The stream: each, or a notice of what its queue could not hold.
    std::set<int64_t> streamed;
    int64_t dropped = 0;
    stream.read(10s, [&](const std::string& type, const json::object& event) {
      if (type == "events_dropped") {
        dropped += event.at("count").as_int64();
      } else if (type == "socket_opened") {
        const auto& socket = event.at("socket").as_object();
        if (socket.contains("remote_port") && socket.at("remote_port").as_int64() == listenPort &&
            clients.contains(socket.at("local_port").as_int64())) {
          streamed.insert(socket.at("local_port").as_int64());
        }
      }
      return streamed.size() + dropped < clients.size();
    });
    EXPECT_GE(static_cast<int64_t>(streamed.size()) + dropped, 1000);

    // The history: an opened event for each client end, read page by page, each marked
    // as seen between captures.
    std::set<int64_t> stored, storedBetween;
    deadline = Clock::now() + 15s;
    while (stored.size() < clients.size() && Clock::now() < deadline) {
      stored.clear();
      storedBetween.clear();
      std::string cursor;
      for (;;) {
        std::string target = "/api/history?port=" + std::to_string(listenPort) + "&limit=1000";
        if (!cursor.empty()) target += "&cursor=" + cursor;
        auto page = getJson(engine.port(), target);
        for (const auto& item : page.at("entries").as_array()) {
          const auto& entry = item.as_object();
          if (!entry.at("event").is_object()) continue;
          const auto& event = entry.at("event").as_object();
          const auto& socket = event.at("socket").as_object();
          if (event.at("type").as_string() != "socket_opened" || !clients.contains(socket.at("local_port").as_int64()))
            continue;
          stored.insert(socket.at("local_port").as_int64());
          if (event.contains("between_captures")) storedBetween.insert(socket.at("local_port").as_int64());
        }
        if (page.at("nextCursor").is_null()) break;
        cursor = std::string(page.at("nextCursor").as_string());
      }
      if (stored.size() < clients.size()) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(stored.size(), clients.size());
    EXPECT_EQ(storedBetween, stored);
    EXPECT_EQ(getJson(engine.port(), "/api/health").at("collector_events_lost").as_int64(), 0);
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

// A command run as nobody; netAdmin gives it CAP_NET_ADMIN and no other capability.
std::vector<std::string> asNobody(std::vector<std::string> command, bool netAdmin = false) {
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  if (netAdmin) args.insert(args.end(), {"--inh-caps=+net_admin", "--ambient-caps=+net_admin"});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::vector<std::string> serveArgs(int port, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {OSTREL_SERVICE_BIN,
                                   "serve",
                                   "-kernel-events",
                                   "-addr",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-history",
                                   "off",
                                   "-baseline",
                                   "/nonexistent/baseline.json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The service runs as root within its unit's capability bounding set: those must be
// enough for the loader and to name the owners, with nothing to spare.
TEST(KernelEvents, TheServiceUnitsCapabilitiesAreEnough) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  auto unit = ostrel::testing::runProgram({OSTREL_SERVICE_BIN, "service", "package-unit"});
  ASSERT_EQ(unit.status, 0) << unit.err;
  const std::string key = "CapabilityBoundingSet=";
  size_t at = unit.out.find("\n" + key);
  ASSERT_NE(at, std::string::npos) << unit.out;
  std::istringstream names(unit.out.substr(at + key.size() + 1, unit.out.find('\n', at + 1) - at - key.size() - 1));
  std::string bounding = "-all", name;
  while (names >> name) {
    ASSERT_TRUE(name.starts_with("CAP_")) << name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    bounding += ",+" + name.substr(4);
  }

  auto unavailable = ostrel::testing::inPrivateNetwork([&] {
    std::vector<std::string> args = {"/usr/bin/setpriv", "--bounding-set=" + bounding, "--inh-caps=-all",
                                     OSTREL_SERVICE_BIN, "watch"};
    args.insert(args.end(), kEventsOnly.begin(), kEventsOnly.end());
    ostrel::testing::RunningProgram watch(args);
    std::string says = watchMode(watch);
    ASSERT_NE(says.find("watching with the kernel's socket events"), std::string::npos) << bounding << ": " << says;

    auto ends = shortLivedSockets();
    Sightings seen(ends);
    auto deadline = Clock::now() + 10s;
    while (!seen.complete() && Clock::now() < deadline) {
      if (auto line = watch.readLine(200ms)) seen.add(json::parse(*line).as_object());
    }
    seen.expectAll("watch within " + bounding);
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

// What the BPF file system holds, where it is mounted.
std::set<std::string> bpffsEntries() {
  std::set<std::string> entries;
  std::error_code failed;
  for (fs::recursive_directory_iterator it("/sys/fs/bpf", failed), end; !failed && it != end; it.increment(failed)) {
    entries.insert(it->path().string());
  }
  return entries;
}

// The maps, the ring and the links are the engine's alone: nothing is pinned where
// another process could open it, and a tool it starts (nft for the firewall rules)
// inherits none of their descriptors.
TEST(KernelEvents, NothingOfTheEnginesBpfIsPinnedOrInherited) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  const auto pinnedBefore = bpffsEntries();
  auto unavailable = ostrel::testing::inPrivateNetwork([&] {
    ostrel::testing::StandIns tools;
    tools.script("nft",
                 {ostrel::testing::StandIns::Step{
                     .out = R"({"nftables": []})", .err = "", .exit = 0, .hang = false, .listDescriptors = true}});
    ostrel::testing::EngineProcess engine{OSTREL_SERVICE_BIN, kEventsOnly, "100ms", {"PATH=" + tools.searchPath()}};
    ASSERT_EQ(settledHealth(engine.port()).at("collector_mode").as_string(), "events");
    EXPECT_EQ(bpffsEntries(), pinnedBefore);
    auto reply = ostrel::testing::httpRequest(engine.port(), "GET", "/api/actions/rules");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto fds = tools.descriptors("nft", 1);
    ASSERT_FALSE(fds.empty());
    for (const auto& [fd, target] : fds) {
      // Beyond the three streams only the listing's own view of /proc/self/fd.
      if (fd > 2) {
        EXPECT_NE(target.find("/fd"), std::string::npos) << fd << " -> " << target;
      }
    }
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

TEST(KernelEvents, AsNobodyFallsBackToPollingAndSaysWhy) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  ostrel::testing::RunningProgram watch(asNobody({OSTREL_SERVICE_BIN, "watch"}));
  std::string mode = watchMode(watch);
  EXPECT_NE(mode.find("polling every 500ms: load the BPF program (it needs root"), std::string::npos) << mode;
  // This kernel lets any account hear of the sockets it destroys (their ends are no
  // secret: any account may list the tables too), so polling reads them.
  EXPECT_NE(mode.find("; the kernel's notices of destroyed sockets tell what lives between captures"),
            std::string::npos)
      << mode;

  int port = ostrel::testing::freeLoopbackPort();
  ostrel::testing::RunningProgram engine(asNobody(serveArgs(port)));
  auto health = settledHealth(port);
  ASSERT_EQ(health.at("collector_mode"), json::value("polling")) << engine.stderrText();
  EXPECT_NE(std::string(health.at("collector_reason").as_string()).find("it needs root"), std::string::npos)
      << json::serialize(health);
  EXPECT_EQ(health.at("collector_destroy_notices"), json::value(true)) << json::serialize(health);
  EXPECT_TRUE(health.at("collector_destroy_reason").is_null()) << json::serialize(health);

  // Polling still sees what lives across a capture.
  int listener = tcpListener();
  int listenPort = boundPort(listener);
  bool seen = false;
  auto deadline = Clock::now() + 10s;
  while (!seen && Clock::now() < deadline) {
    auto line = watch.readLine(200ms);
    if (!line) continue;
    auto event = json::parse(*line).as_object();
    seen = event.at("type").as_string() == "socket_opened" &&
           event.at("socket").as_object().at("local_port").as_int64() == listenPort;
    if (seen) {
      EXPECT_FALSE(event.contains("between_captures"));
    }
  }
  ::close(listener);
  EXPECT_TRUE(seen);
}

// With CAP_NET_ADMIN alone (the capability a kernel may ask for them) the BPF program
// cannot load, but the kernel's notices of destroyed sockets are read: polling then tells
// what lived between its captures, with no owner (a notice names none).
TEST(KernelEvents, WithNetAdminAlonePollingHearsOfDestroyedSockets) {
  SKIP_WITHOUT_KERNEL_EVENTS();
  auto unavailable = ostrel::testing::inPrivateNetwork([&] {
    // One capture at the start and none during the test: what is seen, the notices told.
    const std::vector<std::string> rarely = {"-interval", "30s"};
    std::vector<std::string> watchCommand = {OSTREL_SERVICE_BIN, "watch"};
    watchCommand.insert(watchCommand.end(), rarely.begin(), rarely.end());
    ostrel::testing::RunningProgram watch(asNobody(watchCommand, true));
    std::string mode = watchMode(watch);
    ASSERT_NE(mode.find("polling every 30s: load the BPF program (it needs root"), std::string::npos) << mode;
    EXPECT_NE(mode.find("; the kernel's notices of destroyed sockets tell what lives between captures"),
              std::string::npos)
        << mode;
    int port = ostrel::testing::freeLoopbackPort();
    ostrel::testing::RunningProgram engine(asNobody(serveArgs(port, rarely), true));
    auto health = settledHealth(port);
    ASSERT_EQ(health.at("collector_mode"), json::value("polling")) << engine.stderrText();
    EXPECT_EQ(health.at("collector_destroy_notices"), json::value(true)) << json::serialize(health);
    EXPECT_TRUE(health.at("collector_destroy_reason").is_null());
    StreamReader stream(port);
    // Both have made their first capture (the watch said so, health did): what follows
    // falls between captures.
    std::this_thread::sleep_for(500ms);

    std::vector<End> ends;
    int udp = openSocket(SOCK_DGRAM);
    ends.push_back({"UDP socket bound 20 ms", "udp", boundPort(udp), 0});
    std::this_thread::sleep_for(20ms);
    ::close(udp);
    int server = tcpListener();
    int client = connectTo(boundPort(server));
    int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    // The kernel forgets an aborted connection's remote port: its client end is known by
    // its own port alone.
    ends.push_back({"connection reset after 5 ms", "tcp", boundPort(client), 0});
    ends.push_back({"accepted connection reset after 5 ms", "tcp", boundPort(server), boundPort(client)});
    std::this_thread::sleep_for(5ms);
    linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
    ::close(accepted);
    ::close(server);

    Sightings byWatch(ends), byStream(ends);
    auto deadline = Clock::now() + 10s;
    while (!byWatch.complete() && Clock::now() < deadline) {
      auto line = watch.readLine(200ms);
      if (!line) continue;
      auto event = json::parse(*line).as_object();
      // Its local address is gone with the abort; it was a loopback connection, never
      // a socket open on every interface.
      if (ends[1].matches(event.at("socket").as_object())) {
        EXPECT_EQ(event.at("socket").at("scope"), json::value("loopback")) << *line;
      }
      byWatch.add(event);
    }
    byWatch.expectAll("watch", "0 ");
    stream.read(10s, [&](const std::string&, const json::object& event) {
      if (event.contains("socket")) byStream.add(event);
      return !byStream.complete();
    });
    byStream.expectAll("event stream", "0 ");
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

}  // namespace
