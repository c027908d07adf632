// How long the engine takes to make the dashboard's summary of one capture of many
// sockets, next to its peer in the same run: the way it was made before, by encoding the
// capture to its JSON and reading that back (what the desktop program does with
// /snapshot). Both must give the same bytes; the program checks that before timing.
//
// The capture is made up, like a busy host: loopback connections of a few dozen
// programs with their paths, listeners on all interfaces among them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_flags.h"
#include "core/json.h"
#include "dashboard/summary.h"
#include "server/capture_summary.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace core = ostrel::core;

const ostrel::bench::Program kProgram{"ostrel-bench-summary", "[--sockets=N] [--rounds=N]"};

core::Snapshot madeUpCapture(int sockets) {
  core::Snapshot snap;
  snap.capturedAt = ostrel::base::Time{} + std::chrono::seconds(1'797'000'000);
  snap.platform = "linux";
  snap.hostname = "busy-host";
  snap.metrics.collector = "netlink";
  snap.metrics.durationMs = 21.5;
  snap.metrics.stageDurationMs = {{"tables", 9.25}, {"owners", 11.0}, {"names", 1.25}};
  for (int i = 0; i < sockets; ++i) {
    core::Socket s;
    const int program = i % 37;
    s.protocol = i % 9 == 0 ? "udp" : "tcp";
    s.localAddr = i % 50 == 0 ? "0.0.0.0" : "127.0.0.1";
    s.localPort = 1024 + (i * 7919) % 60000;
    s.state = i % 50 == 0 ? "LISTENING" : "ESTABLISHED";
    if (s.state != "LISTENING") {
      s.remoteAddr = "127.0.0.1";
      s.remotePort = 1024 + (i * 104729) % 60000;
    }
    s.scope = i % 50 == 0 ? "all_interfaces" : "loopback";
    s.pid = 1000 + program;
    s.processName = "worker-" + std::to_string(program);
    s.exePath = "/usr/lib/busy-host/bin/worker-" + std::to_string(program);
    snap.sockets.push_back(std::move(s));
  }
  snap.metrics.socketCount = sockets;
  snap.metrics.attributedCount = sockets;
  return snap;
}

std::string throughJson(const core::Snapshot& snap) {
  auto raw = core::toJson(snap, false);
  if (!raw) kProgram.fail("encode: " + raw.error().message());
  auto decoded = ostrel::dashboard::decodeDesktopSnapshot(*raw);
  if (!decoded) kProgram.fail("decode: " + decoded.error().message());
  ostrel::base::JsonWriter w;
  ostrel::dashboard::writeDesktopSummary(w, ostrel::dashboard::summarizeSnapshot(std::move(*decoded)));
  return w.take() + "\n";
}

std::string direct(const core::Snapshot& snap) {
  auto body = ostrel::server::encodeCaptureSummary(snap);
  if (!body) kProgram.fail("summary: " + body.error().message());
  return *body;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int sockets = 20000;
  int rounds = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = ostrel::bench::flagValue(arg, "--sockets")) {
      sockets = kProgram.positiveNumber(*v, "--sockets", 1000000);
    } else if (auto r = ostrel::bench::flagValue(arg, "--rounds")) {
      rounds = kProgram.positiveNumber(*r, "--rounds", 1000);
    } else {
      kProgram.usageError("unknown flag " + std::string(arg));
    }
  }
  const core::Snapshot snap = madeUpCapture(sockets);
  const std::string expected = throughJson(snap);
  if (direct(snap) != expected) kProgram.fail("the two ways give different summaries");

  struct Contender {
    const char* name;
    std::function<std::string(const core::Snapshot&)> run;
    std::vector<double> ms;
  };
  std::vector<Contender> contenders = {{"from the capture", direct, {}}, {"peer: through the JSON", throughJson, {}}};
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so neither always meets a warm cache.
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + r) % contenders.size()];
      const auto start = Clock::now();
      bytes = c.run(snap).size();
      c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::printf("%d sockets, a summary of %.1f MiB, medians of %d rounds:\n", sockets, bytes / 1048576.0, rounds);
  const double peer = median(contenders[1].ms);
  for (const auto& c : contenders)
    std::printf("  %-24s %9.2f ms  ratio to the peer %5.2f\n", c.name, median(c.ms), median(c.ms) / peer);
  return 0;
}
