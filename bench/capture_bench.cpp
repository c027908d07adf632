// How long a capture takes on a machine with thousands of sockets, compared with
// `ss -tanup`, the tool a Linux user would reach for to see the same endpoints with
// their processes.
//
// The program opens the sockets itself (loopback connections, both ends in this
// process, plus their listener), then, round by round, runs `ostrel-service snapshot`
// and `ss -tanup` as processes with their output sent to /dev/null, and captures in its
// own process twice: once with nothing learned (cold) and once more right after (warm),
// as the engine's sampler does every interval. It prints the medians and their ratios.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_flags.h"
#include "collector/collect.h"
#include "collector/tables_linux.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 15;
  int pairs = 2500;
  std::string service;  // ostrel-service beside this program unless given
};

const ostrel::bench::Program kProgram{"ostrel-bench-capture", "[--rounds=N] [--pairs=N] [--service=PATH]"};

[[noreturn]] void fail(const std::string& message) { kProgram.fail(message); }

std::string besideThisProgram(const char* name) {
  std::vector<char> self(4096);
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) fail("cannot find this program's own path");
  std::string path(self.data(), static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) { return ostrel::bench::flagValue(arg, flag); };
    if (auto v = value("--rounds")) {
      o.rounds = kProgram.positiveNumber(*v, "--rounds", 1000000);
    } else if (auto v = value("--pairs")) {
      o.pairs = kProgram.positiveNumber(*v, "--pairs", 1000000);
    } else if (auto v = value("--service")) {
      o.service = std::string(*v);
    } else {
      kProgram.usageError("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (o.service.empty()) o.service = besideThisProgram("ostrel-service");
  if (::access(o.service.c_str(), X_OK) != 0) fail("cannot run " + o.service + ": " + std::strerror(errno));
  return o;
}

void raiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur >= needed) return;
  // The hard limit too, which root may raise (up to fs.nr_open) for the larger sizes.
  if (limit.rlim_max < needed) {
    limit.rlim_max = needed;
  }
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    fail("cannot raise the descriptor limit to " + std::to_string(needed) + ": " + std::strerror(errno) +
         "; run as root or use fewer --pairs");
  }
}

// The benchmark's sockets: a loopback listener and connections to it, both ends held
// here. Close-on-exec, so the programs measured see them as this process's sockets
// only; closed with a reset, so no TIME_WAIT rows are left to burden the next run.
class Connections {
 public:
  Connections() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail(std::string("socket: ") + std::strerror(errno));
    fds_.push_back(listener_);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr_;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &length) != 0) {
      fail(std::string("listener: ") + std::strerror(errno));
    }
  }
  ~Connections() { closeWithReset(fds_); }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // One more connection; returns its two descriptors, also kept for the end.
  std::array<int, 2> connect() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      fail(std::string("connect: ") + std::strerror(errno));
    }
    const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) fail(std::string("accept: ") + std::strerror(errno));
    fds_.push_back(client);
    fds_.push_back(server);
    return {client, server};
  }

  void close(const std::array<int, 2>& pair) {
    closeWithReset({pair[0], pair[1]});
    std::erase_if(fds_, [&](int fd) { return fd == pair[0] || fd == pair[1]; });
  }

  size_t count() const { return fds_.size(); }
  uint16_t port() const { return ntohs(addr_.sin_port); }

 private:
  static void closeWithReset(const std::vector<int>& fds) {
    const linger abort{1, 0};
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
    }
  }

  int listener_ = -1;
  sockaddr_in addr_{};
  std::vector<int> fds_;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs argv with its standard output sent to /dev/null and returns the wall time of
// the whole run, start to exit, as a user waiting for it sees it.
double timeProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t child = 0;
  const int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail(std::string("waitpid: ") + std::strerror(errno));
  }
  const double ms = millisecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(args[0] + " did not succeed (status " + std::to_string(status) + ")");
  return ms;
}

// Where a capture's time went, from its own stage timings: reading the four tables
// (kernel dump and owner lookup) and turning rows into sorted, named sockets.
struct Capture {
  double totalMs = 0;
  double tablesMs = 0;
  double normalizationMs = 0;
};

Capture timeCapture(const ostrel::collector::Sources& sources, const char* which, size_t expectOwnSockets) {
  const auto start = Clock::now();
  const auto snap = ostrel::collector::captureSnapshot(ostrel::base::Context::background(), sources);
  Capture c;
  c.totalMs = millisecondsSince(start);
  if (!snap) fail(std::string(which) + " capture failed: " + snap.error().message());
  // A capture that misses the sockets it should attribute measures nothing useful.
  const auto own = std::count_if(snap->sockets.begin(), snap->sockets.end(),
                                 [](const ostrel::core::Socket& s) { return s.pid == ::getpid(); });
  if (static_cast<size_t>(own) < expectOwnSockets) {
    fail(std::string(which) + " capture attributed " + std::to_string(own) + " sockets to this process, expected " +
         std::to_string(expectOwnSockets));
  }
  const auto& stages = snap->metrics.stageDurationMs;
  const ostrel::collector::CaptureNames& names = sources.tables.names();
  for (const char* table : names.tableStages) {
    if (auto it = stages.find(table); it != stages.end()) c.tablesMs += it->second;
  }
  if (auto it = stages.find(names.normalizationStage); it != stages.end()) c.normalizationMs = it->second;
  return c;
}

struct InProcess {
  Capture cold;     // nothing learned yet
  Capture warm;     // at once after the cold one, nothing changed
  Capture changed;  // after that, with one new connection to look up
};

// Captures as the engine's sampler makes them, starting from nothing: a fresh table
// source (its own owner memory) and a fresh process cache.
InProcess timeInProcessCaptures(Connections& connections) {
  auto tables = ostrel::collector::newLinuxTableSource();
  ostrel::collector::ProcessMetadataCache cache;
  const ostrel::collector::Sources sources{*tables, ostrel::collector::systemProcessQueries(), cache};
  InProcess r;
  r.cold = timeCapture(sources, "cold", connections.count());
  r.warm = timeCapture(sources, "warm", connections.count());
  const auto pair = connections.connect();
  r.changed = timeCapture(sources, "changed", connections.count());
  connections.close(pair);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::vector<double> totalMs, tablesMs, normalizationMs;
  void add(const Capture& c) {
    totalMs.push_back(c.totalMs);
    tablesMs.push_back(c.tablesMs);
    normalizationMs.push_back(c.normalizationMs);
  }
};

void printRatio(const char* what, double medianMs, double ssMedianMs) {
  std::printf("%-40s median %8.2f ms   ratio to ss %.2f\n", what, medianMs, medianMs / ssMedianMs);
}

void printCapture(const char* what, const Series& s, double ssMedianMs) {
  printRatio(what, median(s.totalMs), ssMedianMs);
  std::printf("%-40s tables %.2f ms, normalization %.2f ms\n", "", median(s.tablesMs), median(s.normalizationMs));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  raiseDescriptorLimit(static_cast<rlim_t>(options.pairs) * 2 + 256);
  Connections connections;
  for (int i = 0; i < options.pairs; ++i) connections.connect();
  std::printf("opened %zu loopback TCP sockets (%d connections, both ends, and a listener on 127.0.0.1:%u)\n",
              connections.count(), options.pairs, connections.port());

  const std::vector<std::string> service = {options.service, "snapshot"};
  const std::vector<std::string> ss = {"ss", "-tanup"};
  // One unmeasured round loads the programs and libraries into the page cache.
  timeProgram(ss);
  timeProgram(service);
  timeInProcessCaptures(connections);

  std::vector<double> ssMs, serviceMs;
  Series cold, warm, changed;
  for (int round = 0; round < options.rounds; ++round) {
    // Alternate who goes first, so that neither always runs on a machine just disturbed
    // by the other.
    if (round % 2 == 0) {
      ssMs.push_back(timeProgram(ss));
      serviceMs.push_back(timeProgram(service));
    } else {
      serviceMs.push_back(timeProgram(service));
      ssMs.push_back(timeProgram(ss));
    }
    const InProcess captures = timeInProcessCaptures(connections);
    cold.add(captures.cold);
    warm.add(captures.warm);
    changed.add(captures.changed);
  }

  const double ssMedian = median(ssMs);
  std::printf("rounds: %d\n", options.rounds);
  std::printf("%-40s median %8.2f ms\n", "ss -tanup", ssMedian);
  printRatio("ostrel-service snapshot", median(serviceMs), ssMedian);
  printCapture("captureSnapshot in process, cold", cold, ssMedian);
  printCapture("captureSnapshot in process, warm (2nd)", warm, ssMedian);
  printCapture("captureSnapshot in process, one new connection", changed, ssMedian);
  return 0;
}
