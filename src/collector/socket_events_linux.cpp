// The kernel's socket events over eBPF: the program embedded in this binary (the
// skeleton bpftool wrote at build time, never a file read at run time), loaded and
// verified by the kernel, attached to the TCP state tracepoint (raw, so that tracefs
// need not be mounted) and to the cgroup2 root's create, bind, connect and release hooks. Nothing is
// pinned: the maps, the ring and the links live as long as this process's descriptors,
// which are close-on-exec, so no other process gets them.

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/system_message.h"
#include "base/unique_fd.h"
#include "collector/bpf/socket_events_abi.h"
#include "collector/socket_events.h"
#include "collector/tables_linux.h"
#include "socket_events.skel.h"

#ifndef SO_NETNS_COOKIE
// Defined only where the system headers lack it, so that the getsockopt in ownNetnsCookie
// compiles; a kernel without the option fails that call, and start() gives up with its reason.
#define SO_NETNS_COOKIE 71
#endif

namespace ostrel::collector {

namespace {

// start() only checks that this file exists, so a kernel without BTF fails with a plain reason
// before libbpf is asked to load anything.
constexpr const char* kBtfPath = "/sys/kernel/btf/vmlinux";
// Compared with each record's family; any other value is taken as IPv4.
constexpr int kAfInet6 = 10;

// libbpf's last words, for the reason a load failed (the verifier's log among them);
// libbpf would otherwise print them on standard error.
std::mutex libbpfLogMu;
// Filled by keepLibbpfLog and emptied by takeLibbpfLog, both under libbpfLogMu, since libbpf may
// call the printer from whichever thread it runs on.
std::string libbpfLog;

// Debug messages are dropped. Each message is formatted into 512 bytes, and vsnprintf returns the
// untruncated length, so it is clamped to what was written: a 700-character message appends 511
// bytes. Appending stops once the log holds 4096 bytes, so it can end up to 511 bytes past that.
int keepLibbpfLog(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard lock(libbpfLogMu);
  if (libbpfLog.size() < 4096) libbpfLog.append(line, n > 0 ? std::min<size_t>(n, sizeof line - 1) : 0);
  return 0;
}

// The swap empties the shared log, so a later failure reports only its own messages. For example,
// "load failed\nprog rejected\n" is trimmed to "load failed\nprog rejected", and "prog rejected"
// is returned.
std::string takeLibbpfLog() {
  std::lock_guard lock(libbpfLogMu);
  std::string log;
  log.swap(libbpfLog);
  // The last non-empty line says most.
  while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
  size_t cut = log.rfind('\n');
  return cut == std::string::npos ? log : log.substr(cut + 1);
}

// The cookie of this process's network namespace, which the kernel side compares each
// socket's with: the hooks see every namespace, the tables only ours.
base::Result<uint64_t> ownNetnsCookie() {
  // The socket exists only to ask for the option; UniqueFd closes it on every return.
  base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return base::fail("open a socket: " + base::systemMessage(errno));
  uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0) {
    return base::fail("read the network namespace's cookie: " + base::systemMessage(errno));
  }
  return cookie;
}

// Where the cgroup2 hierarchy is mounted: /sys/fs/cgroup on a unified system,
// /sys/fs/cgroup/unified on a hybrid one, anywhere an administrator chose.
base::Result<std::string> cgroup2Root() {
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return base::fail("read /proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source ...
    size_t dash = line.find(" - ");
    // The filesystem type must be exactly "cgroup2" followed by its space, so cgroup v1 mounts
    // ("cgroup ") are skipped.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mountPoint;
    // The fifth field is the mount point; the first cgroup2 line found wins.
    if (fields >> id >> parent >> device >> root >> mountPoint) return mountPoint;
  }
  return base::fail("no cgroup2 hierarchy is mounted");
}

// The kernel's name fills all 16 bytes without a NUL when it is that long; strnlen stops there
// either way.
std::string comm(const char (&bytes)[16]) { return std::string(bytes, strnlen(bytes, sizeof bytes)); }

class BpfSocketEvents final : public SocketEventSource {
 public:
  // The ring reads the events map that the skeleton owns, so it is freed first.
  // socket_events__destroy detaches every link stored in skeleton_->links, which is why start()
  // stores each one there. This also cleans up after a start() that failed partway.
  ~BpfSocketEvents() override {
    if (ring_ != nullptr) ring_buffer__free(ring_);
    if (skeleton_ != nullptr) socket_events__destroy(skeleton_);
  }

  // The checks that need no privilege come first, and the printer is installed before open, so
  // libbpf's messages about the open and load reach failed().
  base::Status start() {
    struct stat st {};
    if (::stat(kBtfPath, &st) != 0) return base::fail(std::string("the kernel has no BTF (") + kBtfPath + ")");
    auto netns = ownNetnsCookie();
    if (!netns) return base::fail(netns.error());
    auto cgroup = cgroup2Root();
    if (!cgroup) return base::fail(cgroup.error());
    libbpf_set_print(keepLibbpfLog);

    skeleton_ = socket_events__open();
    if (skeleton_ == nullptr) return failed("open the BPF program", errno);
    // Read-only data can be set only between open and load; after load it is fixed for the
    // program's lifetime.
    skeleton_->rodata->engineNetnsCookie = *netns;
    if (int err = socket_events__load(skeleton_); err != 0) {
      // socket_events__load returns a negative errno. A permission error is told as missing
      // privileges, and anything else as the verifier's refusal, with libbpf's last line appended.
      return failed(-err == EPERM || -err == EACCES
                        ? "load the BPF program (it needs root: CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN)"
                        : "load the BPF program (the kernel refused it)",
                    -err);
    }
    tcpLink_ = bpf_program__attach_raw_tracepoint(skeleton_->progs.onTcpState, "inet_sock_set_state");
    if (tcpLink_ == nullptr) return failed("attach to the inet_sock_set_state tracepoint", errno);
    // Storing the link in the skeleton hands its detachment to socket_events__destroy.
    skeleton_->links.onTcpState = tcpLink_;

    // The directory descriptor is needed only while attaching; the cgroup links stay after it is
    // closed at return.
    base::UniqueFd root(::open(cgroup->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return base::fail("open the cgroup2 root " + *cgroup + ": " + base::systemMessage(errno));
    struct {
      bpf_program* program;
      bpf_link** link;
    } hooks[] = {{skeleton_->progs.onCreate, &skeleton_->links.onCreate},
                 {skeleton_->progs.onBind4, &skeleton_->links.onBind4},
                 {skeleton_->progs.onBind6, &skeleton_->links.onBind6},
                 {skeleton_->progs.onConnect4, &skeleton_->links.onConnect4},
                 {skeleton_->progs.onConnect6, &skeleton_->links.onConnect6},
                 {skeleton_->progs.onRelease, &skeleton_->links.onRelease}};
    for (auto& hook : hooks) {
      *hook.link = bpf_program__attach_cgroup(hook.program, root.get());
      if (*hook.link == nullptr) {
        return failed(std::string("attach ") + bpf_program__name(hook.program) + " to " + *cgroup, errno);
      }
    }
    // this is passed as the context, so the static onRecord can reach deliver().
    ring_ = ring_buffer__new(bpf_map__fd(skeleton_->maps.events), onRecord, this, nullptr);
    if (ring_ == nullptr) return failed("open the BPF ring buffer", errno);
    return {};
  }

  base::Status poll(std::chrono::milliseconds timeout, const KernelChangeSink& sink) override {
    // onRecord runs inside ring_buffer__poll on this thread, so sink_ points at the caller's sink
    // only for that call.
    sink_ = &sink;
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Record times are taken as monotonic nanoseconds and turned into wall-clock time with this
    // offset. For example, real 1000.2 s and monotonic 50.5 s give an offset of 949.7e9 ns, so an
    // event at monotonic 50.4 s maps to 1000.1 s. Because the offset is recomputed each poll, a
    // step of the wall clock shows from the next poll on.
    realMinusMonoNs_ = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000 + real.tv_nsec - mono.tv_nsec;
    int n = ring_buffer__poll(ring_, static_cast<int>(timeout.count()));
    sink_ = nullptr;
    // An interrupted wait counts as an empty poll rather than a broken source.
    if (n < 0 && n != -EINTR) return base::fail("read the BPF ring buffer: " + base::systemMessage(-n));
    return {};
  }

  uint64_t lost() const override {
    // The BPF program increments these counters in the bss map while we read them; atomic_ref
    // makes the read a real, untorn load.
    auto count = [](__u64& counter) { return std::atomic_ref<__u64>(counter).load(std::memory_order_relaxed); };
    return count(skeleton_->bss->ringFull) + count(skeleton_->bss->creatorsFull);
  }

  std::string deviceName(uint32_t index) override { return linuxDeviceName(index); }

 private:
  static base::Status failed(const std::string& what, int err) {
    std::string reason = what + ": " + base::systemMessage(err);
    std::string log = takeLibbpfLog();
    if (!log.empty()) reason += " (" + log + ")";
    return base::fail(reason);
  }

  static int onRecord(void* self, void* data, size_t size) {
    // Short records are skipped. The copy avoids reading the ring's bytes in place through a
    // struct they may not be aligned for.
    if (size < sizeof(OstrelSocketEvent)) return 0;
    OstrelSocketEvent record;
    std::memcpy(&record, data, sizeof record);
    // Returning 0 lets ring_buffer__poll go on consuming records.
    static_cast<BpfSocketEvents*>(self)->deliver(record);
    return 0;
  }

  void deliver(const OstrelSocketEvent& e) {
    KernelSocketChange change;
    change.sock = e.sock;
    auto wallClock = [&](__u64 monoNs) {
      return base::Time(std::chrono::nanoseconds(static_cast<int64_t>(monoNs) + realMinusMonoNs_));
    };
    change.at = wallClock(e.atNs);
    change.pid = e.tgid;
    change.comm = comm(e.comm);
    SocketRow& row = change.row;
    row.family = e.family == kAfInet6 ? Family::ipv6 : Family::ipv4;
    std::memcpy(row.localAddr.data(), e.localAddr, 16);
    std::memcpy(row.remoteAddr.data(), e.remoteAddr, 16);
    row.localPort = e.localPort;
    row.remotePort = e.remotePort;
    row.device = e.device;
    switch (e.kind) {
      case kOstrelTcpState:
        change.kind = KernelSocketChange::Kind::tcpState;
        row.protocol = Protocol::tcp;
        row.state = linuxTcpState(e.newState);
        change.oldState = linuxTcpState(e.oldState);
        break;
      case kOstrelUdpBound:
        change.kind = KernelSocketChange::Kind::udpBound;
        row.protocol = Protocol::udp;
        break;
      case kOstrelUdpConnecting:
        change.kind = KernelSocketChange::Kind::udpConnecting;
        row.protocol = Protocol::udp;
        break;
      case kOstrelUdpReleased:
        change.kind = KernelSocketChange::Kind::udpReleased;
        row.protocol = Protocol::udp;
        break;
      case kOstrelUdpReleasedUnbound:
        change.kind = KernelSocketChange::Kind::udpReleasedUnbound;
        change.since = wallClock(e.createdNs);
        row.protocol = Protocol::udp;
        // A remote port means the socket had connected before it went.
        row.connected = e.remotePort != 0;
        break;
      // A record of an unknown kind is dropped and never reaches the sink.
      default:
        return;
    }
    // sink_ is null outside poll().
    if (sink_ != nullptr) (*sink_)(change);
  }

  socket_events* skeleton_ = nullptr;
  bpf_link* tcpLink_ = nullptr;
  ring_buffer* ring_ = nullptr;
  const KernelChangeSink* sink_ = nullptr;
  int64_t realMinusMonoNs_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<SocketEventSource>> startSocketEvents() {
  auto source = std::make_unique<BpfSocketEvents>();
  if (auto started = source->start(); !started) return base::fail(started.error());
  return std::unique_ptr<SocketEventSource>(std::move(source));
}

}  // namespace ostrel::collector
