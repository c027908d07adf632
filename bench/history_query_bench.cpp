// How long a port query of the history store takes once it holds a million socket
// events, next to two peers on the same file in the same run:
//
//   - the newest page with no filter at all, what any query of one page costs at
//     least (reading and decoding its rows);
//   - a count of the port's events by a scan of the whole table, which is what the
//     query would cost if its indexes did not serve it.
//
// The program fills a new store through Store::write in batches, as the engine's
// writer does: a socket event and its timeline line for each change of a mix of
// outgoing, incoming, loopback and UDP connections of a few dozen programs, plus one
// rarely used port. It checks that every page it times holds exactly the newest events
// of that port, prints the medians and their ratios, and the file's size per million
// events.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_flags.h"
#include "history/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace history = ostrel::history;

struct Options {
  int events = 1000000;
  int batch = 1000;  // events per transaction: one capture's worth at 2,000 a second
  int rounds = 21;
  std::string dir;  // a new folder under /tmp unless given
  bool keep = false;
};

const ostrel::bench::Program kProgram{"ostrel-bench-history-query",
                                      "[--events=N] [--batch=N] [--rounds=N] [--dir=PATH] [--keep]"};

[[noreturn]] void fail(const std::string& message) { kProgram.fail(message); }

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) { return ostrel::bench::flagValue(arg, flag); };
    if (auto v = value("--events")) {
      o.events = kProgram.positiveNumber(*v, "--events", 100000000);
    } else if (auto v = value("--batch")) {
      o.batch = kProgram.positiveNumber(*v, "--batch", 100000000);
    } else if (auto v = value("--rounds")) {
      o.rounds = kProgram.positiveNumber(*v, "--rounds", 100000000);
    } else if (auto v = value("--dir")) {
      o.dir = std::string(*v);
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      kProgram.usageError("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  return o;
}

std::string loadAverage() {
  char text[128] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string s(text);
  // The first three fields: 1, 5 and 15 minutes.
  size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = s.find(' ', end + 1);
  return s.substr(0, end);
}

// The ports the timed queries ask for: the busiest remote port, and a port a program
// listened on now and then (the question "what was on 4444 last Tuesday").
constexpr int64_t kBusyPort = 443;
constexpr int64_t kRarePort = 4444;

struct Process {
  const char* name;
  const char* exe;
  int64_t pid;
};

// A machine's sockets as they come and go: each connection opens, most change state
// once, and each closes; every change is one socket event.
class Traffic {
 public:
  explicit Traffic(int64_t firstId) : nextId_(firstId) {
    for (int i = 0; i < 4000; ++i) {
      remotes_.push_back(std::to_string(1 + random(222)) + "." + std::to_string(random(256)) + "." +
                         std::to_string(random(256)) + "." + std::to_string(1 + random(254)));
    }
    for (int i = 0; i < 300; ++i) {
      remotes_.push_back("2a00:1450:" + std::to_string(random(9999)) + "::" + std::to_string(1 + random(9999)));
    }
  }

  // The next event, with the timeline line the engine writes for it; ids in one sequence.
  void next(history::Batch& batch) {
    if (open_.size() < 200 || (open_.size() < 3000 && random(2) == 0)) {
      open_.push_back(Live{newSocket(), false});
      emit(batch, ostrel::core::kEventSocketOpened, open_.back().sock, "");
      return;
    }
    const size_t i = random(open_.size());
    Live& c = open_[i];
    if (!c.changed && c.sock.protocol == "tcp" && c.sock.state != "LISTENING" && random(4) != 0) {
      c.changed = true;
      const std::string old = c.sock.state;
      c.sock.state = random(3) == 0 ? "CLOSE_WAIT" : "FIN_WAIT2";
      emit(batch, ostrel::core::kEventSocketStateChanged, c.sock, old);
      return;
    }
    emit(batch, ostrel::core::kEventSocketClosed, c.sock, "");
    open_[i] = std::move(open_.back());
    open_.pop_back();
  }

  // The newest n ids of the port's events below `before`, newest first, as the store
  // must list them.
  std::vector<int64_t> newest(int64_t port, int64_t before, size_t n) const {
    std::vector<int64_t> out;
    const auto found = byPort_.find(port);
    if (found == byPort_.end()) return out;
    const auto& ids = found->second;
    for (auto it = ids.rbegin(); it != ids.rend() && out.size() < n; ++it) {
      if (*it < before) out.push_back(*it);
    }
    return out;
  }
  size_t eventsOf(int64_t port) const {
    const auto found = byPort_.find(port);
    return found == byPort_.end() ? 0 : found->second.size();
  }
  int64_t lastId() const { return nextId_ - 1; }

 private:
  struct Live {
    ostrel::core::Socket sock;
    bool changed = false;
  };

  size_t random(size_t n) { return static_cast<size_t>(rng_() % n); }
  int64_t ephemeral() { return 32768 + static_cast<int64_t>(random(28232)); }
  const std::string& remote() { return remotes_[random(remotes_.size())]; }
  const Process& program(std::initializer_list<size_t> choices) {
    return kPrograms[*(choices.begin() + random(choices.size()))];
  }

  ostrel::core::Socket newSocket() {
    ostrel::core::Socket s;
    s.protocol = "tcp";
    s.state = "ESTABLISHED";
    s.scope = "specific_interface";
    s.localAddr = "10.0.2.15";
    s.localPort = ephemeral();
    const Process* p = nullptr;
    const size_t kind = random(10000);
    if (kind < 5500) {  // out to HTTPS
      p = &program({0, 1, 2, 3, 4, 5});
      s.remoteAddr = remote();
      s.remotePort = kBusyPort;
    } else if (kind < 6700) {  // out to HTTP
      p = &program({0, 1, 3, 6});
      s.remoteAddr = remote();
      s.remotePort = 80;
    } else if (kind < 7500) {  // in to the web server
      p = &program({7});
      s.localAddr = "0.0.0.0";
      s.localPort = random(2) ? 443 : 80;
      s.remoteAddr = remote();
      s.remotePort = ephemeral();
      s.scope = "all_interfaces";
    } else if (kind < 8000) {  // in to sshd
      p = &program({8});
      s.localAddr = "0.0.0.0";
      s.localPort = 22;
      s.remoteAddr = remote();
      s.remotePort = ephemeral();
      s.scope = "all_interfaces";
    } else if (kind < 8800) {  // an application and its database, both ends on loopback
      p = &program({9, 10});
      s.localAddr = s.remoteAddr = "127.0.0.1";
      s.scope = "loopback";
      if (p == &kPrograms[9]) {
        s.localPort = 5432;
        s.remotePort = ephemeral();
      } else {
        s.remotePort = 5432;
      }
    } else if (kind < 9600) {  // name lookups over connected UDP
      p = &program({11});
      s.protocol = "udp";
      s.localAddr = "127.0.0.53";
      s.remoteAddr = remotes_[random(32)];
      s.remotePort = 53;
      s.scope = "loopback";
    } else if (kind < 9999) {  // anything else
      p = &program({0, 3, 6, 12, 13});
      s.remoteAddr = remote();
      s.remotePort = 1024 + static_cast<int64_t>(random(64000));
      if (s.remotePort == kRarePort) ++s.remotePort;
    } else {  // the rare port: a listener on it, or a connection to that listener
      p = &program({14});
      s.localAddr = "0.0.0.0";
      s.localPort = kRarePort;
      s.scope = "all_interfaces";
      if (random(2)) {
        s.state = "LISTENING";
        s.remoteAddr = "0.0.0.0";
      } else {
        s.remoteAddr = remote();
        s.remotePort = ephemeral();
      }
    }
    s.processName = p->name;
    s.exePath = p->exe;
    // Programs restart now and then under a new process id.
    s.pid = p->pid + static_cast<int64_t>(random(8) == 0 ? random(50) : 0);
    return s;
  }

  void emit(history::Batch& batch, const char* type, const ostrel::core::Socket& s, const std::string& oldState) {
    ostrel::core::Event e;
    e.type = type;
    e.at = at_;
    e.socket = s;
    if (!oldState.empty()) {
      e.oldState = oldState;
      e.newState = s.state;
    }
    e.fingerprint = s.fingerprint();
    // The words and severity the engine gives an event, in its timeline line and its row.
    std::string message = e.type + " " + (s.protocol == "tcp" ? "TCP" : "UDP") + "/" + std::to_string(s.localPort) +
                          " (" + s.processName + ").";
    const std::string severity =
        e.type == ostrel::core::kEventSocketOpened && s.scope == "all_interfaces" ? "High" : "Info";
    batch.records.push_back(history::Record{nextId_++, at_, "socket", severity, message, ""});
    const int64_t id = nextId_++;
    batch.events.push_back(history::SocketEvent{id, std::move(e), severity, std::move(message)});
    byPort_[s.localPort].push_back(id);
    if (s.remotePort != s.localPort) byPort_[s.remotePort].push_back(id);
    // About a month of a busy machine in a million events.
    at_ += std::chrono::milliseconds(2500);
  }

  static constexpr std::array<Process, 15> kPrograms = {{
      {"firefox", "/usr/lib/firefox/firefox", 2210},
      {"chrome", "/opt/google/chrome/chrome", 3301},
      {"slack", "/usr/lib/slack/slack", 4120},
      {"curl", "/usr/bin/curl", 9100},
      {"apt", "/usr/lib/apt/methods/http", 9400},
      {"code", "/usr/share/code/code", 5230},
      {"python3", "/usr/bin/python3.11", 7000},
      {"nginx", "/usr/sbin/nginx", 880},
      {"sshd", "/usr/sbin/sshd", 620},
      {"postgres", "/usr/lib/postgresql/15/bin/postgres", 1010},
      {"java", "/usr/lib/jvm/java-17/bin/java", 6100},
      {"systemd-resolved", "/usr/lib/systemd/systemd-resolved", 410},
      {"ssh", "/usr/bin/ssh", 8200},
      {"node", "/usr/bin/node", 8600},
      {"nc", "/usr/bin/nc.openbsd", 12001},
  }};

  std::mt19937_64 rng_{20261216};
  int64_t nextId_;
  ostrel::base::Time at_{std::chrono::sys_days{std::chrono::year{2026} / 11 / 16}};
  std::vector<Live> open_;
  std::vector<std::string> remotes_;
  std::map<int64_t, std::vector<int64_t>> byPort_;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

int64_t fileSize(const std::string& path) {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + suffix, ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

// One timed contender: a name, and a call that fails the program when its answer is wrong.
struct Contender {
  std::string name;
  std::function<void()> run;
  std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  // Each line as it is made: the fill and the rounds take minutes on a busy machine.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir = o.dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/ostrel-history-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
    dir = pattern;
  }
  const std::string path = dir + "/history.db";
  std::printf("store %s, %d socket events in batches of %d, load average %s\n", path.c_str(), o.events, o.batch,
              loadAverage().c_str());

  Traffic traffic(1);
  {
    history::Limits limits;
    limits.maxBytes = int64_t{1} << 40;  // nothing is pruned here; the writer alone prunes
    auto opened = history::Store::openForWriting(path, limits);
    if (!opened) fail(opened.error().message());
    const auto start = Clock::now();
    int made = 0;
    while (made < o.events) {
      history::Batch batch;
      while (static_cast<int>(batch.events.size()) < o.batch && made < o.events) {
        const size_t before = batch.events.size();
        traffic.next(batch);
        made += static_cast<int>(batch.events.size() - before);
      }
      if (auto written = opened->store->write(batch); !written) fail(written.error().message());
    }
    std::printf("filled in %.1f s: %d events (and as many timeline lines), %zu on port %lld, %zu on port %lld\n",
                millisecondsSince(start) / 1000, made, traffic.eventsOf(kBusyPort), static_cast<long long>(kBusyPort),
                traffic.eventsOf(kRarePort), static_cast<long long>(kRarePort));
    // Closing the last connection folds the journal into the file.
  }
  const int64_t bytes = fileSize(path);
  std::printf("file and journal: %.1f MiB, %.1f MiB per million events\n", bytes / 1048576.0,
              bytes / 1048576.0 * 1e6 / o.events);

  auto reader = history::Store::openForReading(path);
  if (!reader) fail(reader.error().message());
  auto raw = history::Database::open(path, history::OpenMode::readOnly);
  if (!raw) fail(raw.error().message());

  // Each page must be exactly the newest events of the port, newest first.
  auto portPage = [&](int64_t port, std::optional<int64_t> cursor) {
    history::Filters f;
    f.port = port;
    f.cursor = cursor;
    auto page = (*reader)->entries(f);
    if (!page) fail(page.error().message());
    const std::vector<int64_t> want = traffic.newest(port, cursor.value_or(INT64_MAX), 100);
    std::vector<int64_t> got;
    for (const auto& e : page->items) got.push_back(e.id);
    if (got != want) fail("the page of port " + std::to_string(port) + " is not its newest 100 events");
  };
  const int64_t middle = traffic.lastId() / 2;
  const size_t rareCount = traffic.eventsOf(kRarePort);
  std::vector<Contender> contenders = {
      {"port " + std::to_string(kBusyPort) + ", newest 100", [&] { portPage(kBusyPort, std::nullopt); }, {}},
      {"port " + std::to_string(kBusyPort) + ", 100 before the middle id", [&] { portPage(kBusyPort, middle); }, {}},
      {"port " + std::to_string(kRarePort) + ", newest 100", [&] { portPage(kRarePort, std::nullopt); }, {}},
      {"no filter, newest 100",
       [&] {
         auto page = (*reader)->entries(history::Filters{});
         if (!page || page->items.size() != 100) fail("the unfiltered page is not 100 entries");
       },
       {}},
      {"count of port " + std::to_string(kRarePort) + " by a full scan",
       [&] {
         auto stmt = raw->prepare(
             "SELECT count(*) FROM entries NOT INDEXED WHERE kind = 1 AND (local_port = ?1 OR remote_port = ?1)");
         if (!stmt) fail(stmt.error().message());
         stmt->bind(1, kRarePort);
         auto row = stmt->step();
         if (!row || !*row || static_cast<size_t>(stmt->integer(0)) != rareCount) fail("the full scan miscounted");
       },
       {}},
  };
  // One round unmeasured, so that each finds the file's pages in the cache alike.
  for (auto& c : contenders) c.run();
  std::printf("load average before the rounds: %s\n", loadAverage().c_str());
  for (int r = 0; r < o.rounds; ++r) {
    // Alternating the order, so that none always follows the same one.
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[r % 2 ? contenders.size() - 1 - k : k];
      const auto start = Clock::now();
      c.run();
      c.ms.push_back(millisecondsSince(start));
    }
  }
  std::printf("load average after %d rounds: %s\n", o.rounds, loadAverage().c_str());
  const double unfiltered = median(contenders[3].ms);
  const double scan = median(contenders[4].ms);
  std::printf("medians of %d rounds, ms; ratios to the unfiltered page and to the full scan:\n", o.rounds);
  for (const auto& c : contenders) {
    const double m = median(c.ms);
    std::printf("  %-42s %9.3f ms  / unfiltered %7.2f  / full scan %6.3f\n", c.name.c_str(), m, m / unfiltered,
                m / scan);
  }
  if (!o.keep && o.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("the store is kept at %s\n", path.c_str());
  }
  return 0;
}
