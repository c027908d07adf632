// The floor under the engine's sampler: what the kernel's own socket lists cost when a
// program asks for them and does nothing else. Every tick it makes the four dumps a
// capture makes (TCP and UDP, IPv4 and IPv6, the same states, over NETLINK_SOCK_DIAG),
// reads every message into one kept buffer and only counts them: no decoding, no
// owners, no names, no sorting, no diff.
//
//   ostrel-bench-dump-floor [--interval-ms=500] [--seconds=60] [--ticks=N]
//
// It ticks every --interval-ms (0: back to back) for --seconds, or for --ticks ticks
// when that is given, then prints its ticks, the rows of the last tick and its own CPU
// (user + system, from getrusage) per tick. A benchmark that runs it beside the engine
// in the same window can also read its CPU from wait4.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The states a capture asks for: 1 (ESTABLISHED) to 12 (NEW_SYN_RECV).
constexpr uint32_t kStates = ((1u << 13) - 1) & ~1u;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ostrel-bench-dump-floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

long number(std::string_view arg, std::string_view flag) {
  char* end = nullptr;
  const std::string text(arg.substr(flag.size()));
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) {
    std::fprintf(stderr, "usage: ostrel-bench-dump-floor [--interval-ms=N] [--seconds=N] [--ticks=N]\n");
    std::exit(2);
  }
  return value;
}

// One dump; the number of socket messages it answered.
size_t dump(int family, int protocol, std::vector<char>& buffer) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) fail("socket");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
  message.request.idiag_states = kStates;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    fail("sendto");
  }
  size_t rows = 0;
  for (bool done = false; !done;) {
    ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) fail("recv");
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, received); h = NLMSG_NEXT(h, received)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      ++rows;
    }
  }
  ::close(fd);
  return rows;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  long intervalMs = 500, seconds = 60, ticks = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--interval-ms=")) {
      intervalMs = number(arg, "--interval-ms=");
    } else if (arg.starts_with("--seconds=")) {
      seconds = number(arg, "--seconds=");
    } else if (arg.starts_with("--ticks=")) {
      ticks = number(arg, "--ticks=");
    } else {
      number("", "");  // prints the usage
    }
  }
  std::vector<char> buffer(64 * 1024);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const double cpuAtStart = cpuSeconds();
  long done = 0;
  size_t rows = 0;
  auto more = [&] { return ticks > 0 ? done < ticks : Clock::now() < end; };
  for (auto next = start; more(); ++done) {
    rows = dump(AF_INET, IPPROTO_TCP, buffer) + dump(AF_INET, IPPROTO_UDP, buffer) +
           dump(AF_INET6, IPPROTO_TCP, buffer) + dump(AF_INET6, IPPROTO_UDP, buffer);
    next += std::chrono::milliseconds(intervalMs);
    if (ticks == 0 && next > end) next = end;
    std::this_thread::sleep_until(next);
  }
  const double cpu = cpuSeconds() - cpuAtStart;
  std::printf("ticks %ld, rows of the last tick %zu, CPU %.3f s, per tick %.3f ms\n", done, rows, cpu,
              done > 0 ? 1000 * cpu / static_cast<double>(done) : 0.0);
  return 0;
}
