// Finding each socket's holder from the descriptor tables under /proc.
//
// A capture first answers from memory: a socket seen before, whose holder still exists,
// keeps that holder without any reading. Only a socket never seen before starts a scan,
// and the scan is incremental: it lists each process's descriptors (one getdents per
// process) and reads the link of only those descriptors it has not read before. A socket
// can still be missed when a process closed a descriptor and got the same number back
// for a new socket between two scans; only then does one pass read every link again.
// Links are read relative to an open directory, so no read walks a path from the root.
// A process whose first thread has ended shows an empty fd directory while its other
// threads run on with its descriptors: its table is then read through one of those.

#include "collector/socket_owners_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "collector/proc_tasks_linux.h"

namespace ostrel::collector {
namespace {

constexpr size_t kDirentBufferSize = 32 * 1024;
// Links read by more than one thread only when each has at least this many.
constexpr size_t kReadsPerThread = 1024;
constexpr size_t kMaxReadThreads = 4;
constexpr std::string_view kSocketLinkPrefix = "socket:[";

using Fd = base::UniqueFd;

// A decimal directory name such as "1234"; anything else ("self", ".", "12a") is none.
bool parseNumber(const char* name, int& value) {
  const char* end = name + std::strlen(name);
  if (name == end || *name < '0' || *name > '9') return false;
  auto [ptr, ec] = std::from_chars(name, end, value);
  return ec == std::errc() && ptr == end;
}

struct NumberText {
  char text[16];
};
NumberText numberText(int value) {
  NumberText n{};
  std::to_chars(n.text, n.text + sizeof n.text - 1, value);
  return n;
}

// Calls visit(name) for every entry of an open directory, from its start.
template <class Visit>
bool forEachEntry(int dirFd, std::vector<char>& buffer, Visit visit) {
  if (::lseek(dirFd, 0, SEEK_SET) < 0) return false;
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t offset = 0; offset < n;) {
      dirent64 entry;
      // Only the header is copied; the name is read in place, where it is NUL-ended.
      std::memcpy(&entry, buffer.data() + offset, offsetof(dirent64, d_name));
      if (entry.d_reclen == 0) return false;  // never from a sane kernel; do not spin
      visit(buffer.data() + offset + offsetof(dirent64, d_name));
      offset += entry.d_reclen;
    }
  }
}

// Lists an open directory's decimal entries (descriptor numbers) in ascending order.
bool listDescriptors(int dirFd, std::vector<char>& buffer, std::vector<int>& fds) {
  const bool ok = forEachEntry(dirFd, buffer, [&](const char* name) {
    int fd = 0;
    if (parseNumber(name, fd)) fds.push_back(fd);
  });
  // The kernel lists descriptors in ascending order; the merge relies on it, so make sure.
  if (!std::is_sorted(fds.begin(), fds.end())) std::sort(fds.begin(), fds.end());
  return ok;
}

// The path of a process's descriptor table read through one of its threads, relative to
// the process directory: "PID/fd" for its first thread, "PID/task/TID/fd" for another.
struct TablePath {
  char text[48];
};
TablePath tablePath(int pid, int tid) {
  TablePath p{};
  if (tid == pid) {
    std::snprintf(p.text, sizeof p.text, "%d/fd", pid);
  } else {
    std::snprintf(p.text, sizeof p.text, "%d/task/%d/fd", pid, tid);
  }
  return p;
}

// Opens and lists (ascending, into fds) the descriptor table of process pid: through its
// first thread, or when that one has ended and left its fd directory empty, through
// another thread that holds descriptors; tid says which. Invalid when the process is
// gone or not ours to read.
Fd openDescriptorTable(int procFd, int pid, std::vector<char>& buffer, std::vector<int>& fds, int& tid) {
  fds.clear();
  tid = pid;
  Fd own(::openat(procFd, tablePath(pid, pid).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own || !listDescriptors(own.get(), buffer, fds)) return Fd();
  if (!fds.empty()) return own;
  // Empty: a process that holds nothing, or one whose first thread has ended.
  char taskPath[32];
  std::snprintf(taskPath, sizeof taskPath, "%d/task", pid);
  for (int thread : threadIds(procFd, taskPath)) {
    if (thread == pid) continue;
    Fd table(::openat(procFd, tablePath(pid, thread).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!table || !listDescriptors(table.get(), buffer, fds)) {
      fds.clear();
      continue;
    }
    if (fds.empty()) continue;
    tid = thread;
    return table;
  }
  return own;
}

// How many descriptors the table at path (a tablePath) holds: the size of the fd
// directory, since Linux 6.2; 0 before, when the size says nothing. None once the
// process is gone.
std::optional<size_t> descriptorCount(int procFd, const TablePath& path) {
  struct stat info {};
  if (procFd < 0 || ::fstatat(procFd, path.text, &info, 0) != 0) return std::nullopt;
  return static_cast<size_t>(std::max<off_t>(info.st_size, 0));
}

// The inode of the socket that descriptor fd of an open fd directory refers to; 0 for
// any other kind of descriptor, or one closed meanwhile.
uint64_t socketInodeOf(int fdDir, int fd) {
  char link[64];
  const ssize_t n = ::readlinkat(fdDir, numberText(fd).text, link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return 0;  // gone, or a long path
  const std::string_view text(link, static_cast<size_t>(n));
  if (!text.starts_with(kSocketLinkPrefix) || text.back() != ']') return 0;
  uint64_t inode = 0;
  const char* first = text.data() + kSocketLinkPrefix.size();
  const char* last = text.data() + text.size() - 1;
  auto [ptr, ec] = std::from_chars(first, last, inode);
  return ec == std::errc() && ptr == last ? inode : 0;
}

}  // namespace

SocketOwners::SocketOwners(const std::string& procRoot, std::function<Clock::time_point()> now)
    : now_(std::move(now)),
      procFd_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      direntBuffer_(kDirentBufferSize) {}

SocketOwners::~SocketOwners() = default;

SocketOwners::Counters SocketOwners::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void SocketOwners::attribute(std::span<KernelSocket> sockets) {
  std::lock_guard lock(mu_);
  const auto now = now_();

  // From memory: the holder recorded for the socket, if that process still holds it.
  // A holder whose descriptors may have changed (see refreshProcess) is listed again once
  // per call, so one that closed its copy after handing the socket to another process
  // over a Unix socket loses its claim.
  std::unordered_map<int, bool> living;
  std::unordered_set<uint64_t> missing;
  // The holders memory named for the sockets it lost on the way: see the end. Noted only
  // for those few, not for every socket memory answers.
  std::unordered_map<uint64_t, int> heldBefore;
  ScanResult refreshed;
  for (auto& s : sockets) {
    s.pid = 0;
    if (s.inode == 0) continue;
    if (auto it = owners_.find(s.inode); it != owners_.end()) {
      const int pid = it->second.pid;
      auto [entry, first] = living.try_emplace(pid, false);
      if (first) entry->second = refreshProcess(pid, now, refreshed);
      // The refresh may have dropped or moved the claim: look again.
      auto owner = owners_.find(s.inode);
      if (entry->second && owner != owners_.end() && owner->second.pid == pid) {
        s.pid = static_cast<uint32_t>(pid);
        continue;
      }
      heldBefore.emplace(s.inode, pid);
    }
    if (auto it = unowned_.find(s.inode); it != unowned_.end() && now < it->second) continue;
    missing.insert(s.inode);
  }
  if (missing.empty()) return;

  auto settle = [&] { std::erase_if(missing, [&](uint64_t inode) { return owners_.contains(inode); }); };
  const ScanResult incremental = scan(false, missing);
  settle();
  // A socket shared by several processes may sit on a descriptor already known under
  // another process than the one that closed its copy.
  if (!missing.empty()) findInMemory(missing);
  // Still missing although some descriptors were taken from memory: one of them was
  // closed and its number reused for this socket, so read everything once.
  if (!missing.empty() && incremental.skipped > 0) {
    scan(true, missing);
    settle();
  }

  // A socket its holder closed between the reading of the tables and this lookup, with
  // no other process holding it: the table row is from before the close, when that
  // holder still had it, and the next capture no longer lists it. Shown ownerless, it
  // would seem to change hands in its last moment. The holder must still run; a
  // socket that stays listed without one is ownerless from the next lookup on.
  std::unordered_map<uint64_t, int> lastHolders;
  for (uint64_t inode : missing) {
    auto before = heldBefore.find(inode);
    if (before != heldBefore.end() && processes_.contains(before->second)) lastHolders.emplace(inode, before->second);
  }
  for (const auto& entry : lastHolders) missing.erase(entry.first);

  std::erase_if(unowned_, [&](const auto& entry) { return !(now < entry.second); });
  for (uint64_t inode : missing) unowned_[inode] = now + kUnownedRetry;
  // What the scans found wins over what memory said above: a scan also drops the
  // claims of descriptors closed since (a holder that closed its copy and opened
  // another descriptor keeps its count, so no refresh noticed), and finds the holder.
  for (auto& s : sockets) {
    if (s.inode == 0) continue;
    if (auto it = owners_.find(s.inode); it != owners_.end()) {
      s.pid = static_cast<uint32_t>(it->second.pid);
      unowned_.erase(s.inode);
    } else if (auto last = lastHolders.find(s.inode); last != lastHolders.end()) {
      s.pid = static_cast<uint32_t>(last->second);
    } else {
      s.pid = 0;
    }
  }
}

bool SocketOwners::refreshProcess(int pid, Clock::time_point now, ScanResult& result) {
  auto listing = listings_.find(pid);
  const auto count =
      descriptorCount(procFd_.get(), tablePath(pid, listing == listings_.end() ? pid : listing->second.tid));
  if (!count) {
    forgetProcess(pid);
    return false;
  }
  // A holder that closed a descriptor, or opened one, shows a new count at the cost of
  // one stat. Without a count, or when a close and an open kept it, the age of the
  // listing bounds how long a claim can outlive its descriptor.
  const bool countChanged = *count > 0 && (listing == listings_.end() || *count != listing->second.count);
  const bool old = listing == listings_.end() || now - listing->second.at >= kRelistAfter;
  if (countChanged || old) {
    if (auto relisted = relist(pid, result, false)) remember(*relisted);
  }
  return processes_.contains(pid);
}

void SocketOwners::forgetProcess(int pid) {
  listings_.erase(pid);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  for (const Descriptor& d : it->second) {
    if (d.inode == 0) continue;
    auto owner = owners_.find(d.inode);
    if (owner != owners_.end() && owner->second.pid == pid) owners_.erase(owner);
  }
  processes_.erase(it);
}

SocketOwners::ScanResult SocketOwners::scan(bool rereadAll, const std::unordered_set<uint64_t>& missing) {
  ScanResult result;
  if (!procFd_.valid()) return result;
  ++(rereadAll ? counters_.fullScans : counters_.incrementalScans);
  if (rereadAll) {
    processes_.clear();
    listings_.clear();
    owners_.clear();
  }
  std::vector<int> pids;
  forEachEntry(procFd_.get(), direntBuffer_, [&](const char* name) {
    int pid = 0;
    if (parseNumber(name, pid) && pid > 0) pids.push_back(pid);
  });
  // Processes that have gone take their sockets with them.
  std::unordered_set<int> listed(pids.begin(), pids.end());
  std::vector<int> gone;
  for (const auto& [pid, descriptors] : processes_) {
    if (!listed.contains(pid)) gone.push_back(pid);
  }
  for (int pid : gone) forgetProcess(pid);
  // A new socket is most often where the count of descriptors changed. A process whose
  // count did not may still have closed one and opened another, so it is listed too,
  // but only while some socket is still missing; until then its listing's age bounds
  // how long its closed descriptors keep their claims, as between captures.
  std::vector<int> changed, unchanged;
  for (int pid : pids) (!rereadAll && countUnchanged(pid) ? unchanged : changed).push_back(pid);
  rescanProcesses(changed, result);
  auto stillMissing = [&] {
    return std::any_of(missing.begin(), missing.end(), [&](uint64_t inode) { return !owners_.contains(inode); });
  };
  if (!unchanged.empty() && stillMissing()) rescanProcesses(unchanged, result);
  return result;
}

bool SocketOwners::countUnchanged(int pid) const {
  auto listing = listings_.find(pid);
  if (listing == listings_.end()) return false;
  const auto count = descriptorCount(procFd_.get(), tablePath(pid, listing->second.tid));
  return count && *count > 0 && *count == listing->second.count;
}

void SocketOwners::rescanProcesses(const std::vector<int>& pids, ScanResult& result) {
  std::vector<Relisted> relisted;
  for (int pid : pids) {
    if (auto r = relist(pid, result, true)) relisted.push_back(std::move(*r));
  }
  readLinks(relisted);
  for (Relisted& r : relisted) remember(r);
}

std::optional<SocketOwners::Relisted> SocketOwners::relist(int pid, ScanResult& result, bool readNew) {
  std::vector<int> fds;
  int tid = pid;
  Fd fdDir = openDescriptorTable(procFd_.get(), pid, direntBuffer_, fds, tid);
  if (!fdDir) {
    // Gone meanwhile, or not ours to read: nothing of it can be attributed.
    forgetProcess(pid);
    return std::nullopt;
  }
  // In this process's own listing, the directory being listed is a descriptor too. It
  // is closed at once, and the next socket opened here gets its number; remembered as
  // "not a socket", that number would look taken and force a full pass.
  if (pid == ::getpid()) std::erase(fds, fdDir.get());
  listings_[pid] = Listing{fds.size(), now_(), tid};

  std::vector<Descriptor>& known = processes_[pid];
  Relisted out{pid, tid, {}, {}};
  out.current.reserve(fds.size());
  auto dropClaim = [&](const Descriptor& d) {
    if (d.inode == 0) return;
    auto owner = owners_.find(d.inode);
    if (owner != owners_.end() && owner->second.pid == pid && owner->second.fd == d.fd) owners_.erase(owner);
  };
  auto old = known.begin();
  for (int fd : fds) {
    // Both lists ascend; a known descriptor missing from the listing was closed.
    for (; old != known.end() && old->fd < fd; ++old) dropClaim(*old);
    if (old != known.end() && old->fd == fd) {
      out.current.push_back(*old++);
      ++result.skipped;
      continue;
    }
    // Left for the scan that looks for missing sockets, which reads it as new.
    if (!readNew) continue;
    out.unread.push_back(out.current.size());
    out.current.push_back({fd, 0});
  }
  for (; old != known.end(); ++old) dropClaim(*old);
  return out;
}

void SocketOwners::readLinks(std::vector<Relisted>& relisted) {
  struct Read {
    Relisted* process;
    size_t at;
  };
  std::vector<Read> reads;
  for (Relisted& r : relisted) {
    for (size_t at : r.unread) reads.push_back({&r, at});
  }
  counters_.linksRead += reads.size();
  // Each read goes through the process's directory, opened once per run of its reads.
  auto readRange = [&](size_t from, size_t to) {
    const Relisted* open = nullptr;
    Fd dir;
    for (size_t i = from; i < to; ++i) {
      Relisted& r = *reads[i].process;
      if (&r != open) {
        dir = Fd(::openat(procFd_.get(), tablePath(r.pid, r.tid).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        open = &r;
      }
      Descriptor& d = r.current[reads[i].at];
      d.inode = dir.get() < 0 ? 0 : socketInodeOf(dir.get(), d.fd);
    }
  };
  // A first capture reads a link for every descriptor of the machine, a few
  // microseconds each, one after the other in the kernel: threads share them out. Each
  // writes only the descriptors of its own range.
  const size_t threads = std::min<size_t>(kMaxReadThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (threads < 2 || reads.size() < kReadsPerThread * 2) {
    readRange(0, reads.size());
    return;
  }
  const size_t share = (reads.size() + threads - 1) / threads;
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads && t * share < reads.size(); ++t) {
    try {
      helpers.emplace_back(readRange, t * share, std::min(reads.size(), (t + 1) * share));
    } catch (const std::system_error&) {
      // No thread to be had (the account's limit, say): the rest is read here.
      readRange(t * share, reads.size());
      break;
    }
  }
  readRange(0, std::min(reads.size(), share));
  for (auto& h : helpers) h.join();
}

void SocketOwners::remember(Relisted& r) {
  for (size_t at : r.unread) {
    const Descriptor& d = r.current[at];
    if (d.inode != 0) owners_.try_emplace(d.inode, Owner{r.pid, d.fd});
  }
  processes_[r.pid] = std::move(r.current);
}

void SocketOwners::findInMemory(std::unordered_set<uint64_t>& missing) {
  for (const auto& [pid, descriptors] : processes_) {
    for (const Descriptor& d : descriptors) {
      if (d.inode == 0 || !missing.contains(d.inode)) continue;
      owners_.try_emplace(d.inode, Owner{pid, d.fd});
      missing.erase(d.inode);
      if (missing.empty()) return;
    }
  }
}

SocketOwners& socketOwners() {
  static SocketOwners owners;
  return owners;
}

int findSocketHolder(uint64_t inode, uint32_t uid, const std::string& procRoot) {
  if (inode == 0) return 0;
  Fd proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return 0;
  std::vector<char> buffer(kDirentBufferSize);
  std::vector<int> pids;
  forEachEntry(proc.get(), buffer, [&](const char* name) {
    int pid = 0;
    if (parseNumber(name, pid) && pid > 0) pids.push_back(pid);
  });

  int firstHolder = 0;
  std::vector<int> fds;
  for (int pid : pids) {
    const NumberText pidText = numberText(pid);
    int tid = pid;
    Fd fdDir = openDescriptorTable(proc.get(), pid, buffer, fds, tid);
    if (!fdDir) continue;  // gone meanwhile, or not ours to read
    const bool holds =
        std::any_of(fds.begin(), fds.end(), [&](int fd) { return socketInodeOf(fdDir.get(), fd) == inode; });
    if (!holds) continue;
    // The owner of /proc/PID is the process's effective uid (root for a process that
    // made itself undumpable, which then only loses the preference).
    struct stat st {};
    if (::fstatat(proc.get(), pidText.text, &st, 0) == 0 && st.st_uid == uid) return pid;
    if (firstHolder == 0) firstHolder = pid;
  }
  return firstHolder;
}

}  // namespace ostrel::collector
