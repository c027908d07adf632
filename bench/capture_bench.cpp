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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "ostrel-bench-capture: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr,
               "ostrel-bench-capture: %s\n"
               "usage: ostrel-bench-capture [--rounds=N] [--pairs=N] [--service=PATH]\n",
               message.c_str());
  std::exit(2);
}

int positiveNumber(std::string_view text, std::string_view flag) {
  char* end = nullptr;
  const std::string copy(text);
  errno = 0;
  const long v = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || errno != 0 || v < 1 || v > 1000000) {
    usageError(std::string(flag) + " needs a whole number from 1 to 1000000, not \"" + copy + "\"");
  }
  return static_cast<int>(v);
}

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
    auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
      if (!arg.starts_with(flag) || arg.size() <= flag.size() || arg[flag.size()] != '=') return std::nullopt;
      return arg.substr(flag.size() + 1);
    };
    if (auto v = value("--rounds")) {
      o.rounds = positiveNumber(*v, "--rounds");
    } else if (auto v = value("--pairs")) {
      o.pairs = positiveNumber(*v, "--pairs");
    } else if (auto v = value("--service")) {
      o.service = std::string(*v);
    } else {
      usageError("unknown argument \"" + std::string(arg) + "\"");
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
  if (limit.rlim_max < needed) {
    fail("the descriptor limit allows " + std::to_string(limit.rlim_max) + ", the benchmark needs " +
         std::to_string(needed) + "; use fewer --pairs");
  }
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(std::string("setrlimit: ") + std::strerror(errno));
}

// A loopback listener and `pairs` connections to it, both ends held here. Close-on-exec,
// so the programs measured see them as this process's sockets only.
std::vector<int> openConnections(int pairs, uint16_t& port) {
  std::vector<int> fds;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail(std::string("socket: ") + std::strerror(errno));
  fds.push_back(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    fail(std::string("listener: ") + std::strerror(errno));
  }
  port = ntohs(addr.sin_port);
  for (int i = 0; i < pairs; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fail("connection " + std::to_string(i) + ": " + std::strerror(errno));
    }
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) fail(std::string("accept: ") + std::strerror(errno));
    fds.push_back(client);
    fds.push_back(server);
  }
  return fds;
}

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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " did not succeed (status " + std::to_string(status) + ")");
  return ms;
}

struct InProcess {
  double coldMs;
  double warmMs;
};

// One capture with nothing learned, then another at once with what the first learned:
// a fresh table source (its own owner memory) and a fresh process cache.
InProcess timeInProcessCaptures(size_t expectOwnSockets) {
  auto tables = ostrel::collector::newLinuxTableSource();
  ostrel::collector::processMetadataCache cache;
  const ostrel::collector::Sources sources{*tables, ostrel::collector::systemProcessQueries(), cache};
  const auto ctx = ostrel::base::Context::background();
  auto check = [&](const ostrel::base::Result<ostrel::core::Snapshot>& snap, const char* which) {
    if (!snap) fail(std::string(which) + " capture failed: " + snap.error().message());
    const auto own = std::count_if(snap->Sockets.begin(), snap->Sockets.end(),
                                   [](const ostrel::core::Socket& s) { return s.PID == ::getpid(); });
    // A capture that misses the sockets it should attribute measures nothing useful.
    if (static_cast<size_t>(own) < expectOwnSockets) {
      fail(std::string(which) + " capture attributed " + std::to_string(own) + " sockets to this process, expected " +
           std::to_string(expectOwnSockets));
    }
  };
  auto start = Clock::now();
  auto cold = ostrel::collector::Snapshot(ctx, sources);
  const double coldMs = millisecondsSince(start);
  start = Clock::now();
  auto warm = ostrel::collector::Snapshot(ctx, sources);
  const double warmMs = millisecondsSince(start);
  check(cold, "cold");
  check(warm, "warm");
  return {coldMs, warmMs};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  raiseDescriptorLimit(static_cast<rlim_t>(options.pairs) * 2 + 256);
  uint16_t port = 0;
  const std::vector<int> sockets = openConnections(options.pairs, port);
  std::printf("opened %zu loopback TCP sockets (%d connections, both ends, and a listener on 127.0.0.1:%u)\n",
              sockets.size(), options.pairs, port);

  const std::vector<std::string> service = {options.service, "snapshot"};
  const std::vector<std::string> ss = {"ss", "-tanup"};
  // One unmeasured round loads the programs and libraries into the page cache.
  timeProgram(ss);
  timeProgram(service);
  timeInProcessCaptures(sockets.size());

  std::vector<double> ssMs, serviceMs, coldMs, warmMs;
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
    const InProcess captures = timeInProcessCaptures(sockets.size());
    coldMs.push_back(captures.coldMs);
    warmMs.push_back(captures.warmMs);
  }

  const double ssMedian = median(ssMs);
  const double serviceMedian = median(serviceMs);
  const double coldMedian = median(coldMs);
  const double warmMedian = median(warmMs);
  std::printf("rounds: %d\n", options.rounds);
  std::printf("%-38s median %8.2f ms\n", "ss -tanup", ssMedian);
  std::printf("%-38s median %8.2f ms   ratio to ss %.2f\n", "ostrel-service snapshot", serviceMedian,
              serviceMedian / ssMedian);
  std::printf("%-38s median %8.2f ms   ratio to ss %.2f\n", "Snapshot in process, cold", coldMedian,
              coldMedian / ssMedian);
  std::printf("%-38s median %8.2f ms   ratio to ss %.2f\n", "Snapshot in process, warm (2nd)", warmMedian,
              warmMedian / ssMedian);
  for (int fd : sockets) ::close(fd);
  return 0;
}
