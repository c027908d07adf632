#pragma once
// Which process holds each socket. Linux records no owner in a socket; the only link is
// a process's descriptor table, where /proc/PID/fd/N reads "socket:[INODE]". Reading
// every descriptor of every process on each capture costs as much as `ss -p`, so the
// lookup remembers what earlier captures learned and reads only what changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"
#include "collector/kernel_sockets_linux.h"

namespace ostrel::collector {

class SocketOwners {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a socket that no visible process holds is left alone before a capture
  // looks for its holder again. Such sockets belong to processes of other namespaces
  // or are on their way out; looking every capture would mean a full pass each time.
  static constexpr auto kUnownedRetry = std::chrono::seconds(10);
  // How old a holder's descriptor listing may grow before a capture lists it again,
  // although its count of descriptors looks unchanged.
  static constexpr auto kRelistAfter = std::chrono::seconds(2);

  // procRoot is the process directory to read, /proc except in tests that lay out a
  // tree of their own; now is the clock of the two spans above.
  explicit SocketOwners(const std::string& procRoot = "/proc", std::function<Clock::time_point()> now = Clock::now);
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // Sets pid of every socket to the process holding it, or 0 when no process that can
  // be seen holds it. Safe from several threads; one lookup runs at a time.
  void attribute(std::span<KernelSocket> sockets);

  // What the lookups have done so far, for benchmarks and tests.
  struct Counters {
    uint64_t incrementalScans = 0;
    uint64_t fullScans = 0;
    uint64_t linksRead = 0;
  };
  Counters counters() const;

 private:
  struct Descriptor {
    int fd;
    uint64_t inode;  // 0 for a descriptor that is not a socket
  };
  struct Owner {
    int pid;
    int fd;
  };
  struct ScanResult {
    uint64_t skipped = 0;  // descriptors taken from memory instead of read again
  };

  // Lists a known holder's descriptors again when they may have changed, dropping the
  // claims of those it closed; false when it is gone or unreadable.
  bool refreshProcess(int pid, Clock::time_point now, ScanResult& result);
  void forgetProcess(int pid);
  // Lists every process; without rereadAll, those whose count of descriptors is as it
  // was at their last listing only when the others did not hold every missing socket.
  ScanResult scan(bool rereadAll, const std::unordered_set<uint64_t>& missing);
  bool countUnchanged(int pid) const;
  // Merges the processes' current descriptors into what is known of them: each listed
  // in turn, the links of their new descriptors read by several threads when there are
  // many (a first capture), and what was read merged in the order of pids.
  void rescanProcesses(const std::vector<int>& pids, ScanResult& result);
  struct Relisted {
    int pid;
    int tid;                          // the thread whose descriptor table was listed
    std::vector<Descriptor> current;  // the listing, known descriptors with their inodes
    std::vector<size_t> unread;       // positions in current of descriptors to read
  };
  // Lists the process and drops the claims of its closed descriptors; nothing when it is
  // gone or unreadable (then forgotten). Without readNew, new descriptors are left
  // unknown, for the scan that looks for missing sockets.
  std::optional<Relisted> relist(int pid, ScanResult& result, bool readNew);
  void readLinks(std::vector<Relisted>& relisted);
  void remember(Relisted& relisted);
  void findInMemory(std::unordered_set<uint64_t>& missing);

  struct Listing {
    size_t count;  // descriptors in the last listing
    Clock::time_point at;
    int tid;  // the thread it was read through
  };

  std::function<Clock::time_point()> now_;
  base::UniqueFd procFd_;  // the process directory, kept open so each lookup is one path step
  mutable std::mutex mu_;
  // Per process: its descriptors in ascending order, as last listed, and that listing.
  std::unordered_map<int, std::vector<Descriptor>> processes_;
  std::unordered_map<int, Listing> listings_;
  // Per socket inode: the first holder found that still holds it.
  std::unordered_map<uint64_t, Owner> owners_;
  // Sockets that a complete pass found in no process, with when to look again.
  std::unordered_map<uint64_t, Clock::time_point> unowned_;
  Counters counters_;
  std::vector<char> direntBuffer_;
};

// The lookup that the machine's table source shares for the life of the program.
SocketOwners& socketOwners();

// A process holding the socket with this inode, for a question about one socket where
// the remembered state of SocketOwners would only be in the way: one pass over the
// descriptor tables, ending at the first holder that runs as uid. A socket can be held
// by processes of several accounts (inherited, or passed over a Unix socket); when none
// of them runs as uid, the first one found. 0 when no process that can be seen holds it.
int findSocketHolder(uint64_t inode, uint32_t uid, const std::string& procRoot = "/proc");

}  // namespace ostrel::collector
