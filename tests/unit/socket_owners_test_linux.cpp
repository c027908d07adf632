// Finding the process behind each socket: with real processes that hold, hand on and
// re-create sockets, and over a laid-out process tree where what the lookup reads can
// be counted exactly (on the live system other programs come and go).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "collector/collect.h"
#include "collector/kernel_sockets_linux.h"
#include "collector/socket_owners_linux.h"
#include "collector/tables_linux.h"
#include "loopback_sockets_linux.h"
#include "support/sockets_posix.h"

namespace ostrel::collector {
namespace {

using testing::Bound;
using testing::LoopbackSockets;

// The owning pid of the TCP listener on the port in a fresh read of the table, or -1.
int64_t listenerOwner(TableSource& tables, uint16_t port) {
  const auto table = collectTable(tables, kTcp4Table);
  if (!table) {
    ADD_FAILURE() << table.error().message();
    return -1;
  }
  for (const SocketRow& r : table->rows) {
    if (r.localPort == port && r.state == TcpState::listening) return r.pid;
  }
  return -1;
}

bool writeAll(int fd, const void* data, size_t n) { return ::write(fd, data, n) == static_cast<ssize_t>(n); }
bool readAll(int fd, void* data, size_t n) { return ::read(fd, data, n) == static_cast<ssize_t>(n); }

TEST(SocketOwnersOfProcesses, SocketPassesToTheProcessStillHoldingIt) {
  // Orphaned grandchildren come back to this process, so it can reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int toTest[2], toChild[2];
  ASSERT_EQ(::pipe(toTest), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens a listener, and on request hands it to a grandchild by forking
    // and exits, leaving the grandchild as its only holder.
    LoopbackSockets own;
    const Bound listener = own.bind(SOCK_STREAM, "127.0.0.1");
    char go = 0;
    if (!writeAll(toTest[1], &listener.port, sizeof listener.port) || !readAll(toChild[0], &go, 1)) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    writeAll(toTest[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  uint16_t port = 0;
  ASSERT_TRUE(readAll(toTest[0], &port, sizeof port));
  auto tables = newLinuxTableSource();
  EXPECT_EQ(listenerOwner(*tables, port), child);

  ASSERT_TRUE(writeAll(toChild[1], "x", 1));
  pid_t grandchild = 0;
  ASSERT_TRUE(readAll(toTest[0], &grandchild, sizeof grandchild));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The remembered holder is gone; the lookup must notice and find the new one.
  EXPECT_EQ(listenerOwner(*tables, port), grandchild);

  ::kill(grandchild, SIGKILL);
  ::waitpid(grandchild, &status, 0);
  for (int fd : {toTest[0], toTest[1], toChild[0], toChild[1]}) ::close(fd);
}

// The state letter of the process's first thread (in /proc/PID/stat, after the name).
char firstThreadState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(SocketOwnersOfProcesses, AHolderWhoseFirstThreadEndedKeepsItsSocket) {
  int toTest[2], toChild[2];
  ASSERT_EQ(::pipe(toTest), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A second thread opens the listener; on request the first thread ends, and the
    // second one says so once the first is a zombie, holding the listener on.
    std::thread([out = toTest[1]] {
      LoopbackSockets own;
      const Bound listener = own.bind(SOCK_STREAM, "127.0.0.1");
      struct stat info {};
      if (::fstat(listener.fd, &info) != 0) ::_exit(1);
      const uint64_t inode = info.st_ino;
      if (!writeAll(out, &listener.port, sizeof listener.port) || !writeAll(out, &inode, sizeof inode)) ::_exit(1);
      while (firstThreadState(::getpid()) != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(5));
      writeAll(out, "z", 1);
      for (;;) ::pause();
    }).detach();
    char go = 0;
    if (!readAll(toChild[0], &go, 1)) ::_exit(1);
    // This thread alone, unwinding nothing (the test framework's handlers would catch
    // the unwinding of pthread_exit).
    ::syscall(SYS_exit, 0);
  }
  // A child that dies early then ends the reads below instead of leaving them waiting.
  ::close(toTest[1]);
  uint16_t port = 0;
  uint64_t inode = 0;
  ASSERT_TRUE(readAll(toTest[0], &port, sizeof port));
  ASSERT_TRUE(readAll(toTest[0], &inode, sizeof inode));
  auto tables = newLinuxTableSource();
  EXPECT_EQ(listenerOwner(*tables, port), child);

  ASSERT_TRUE(writeAll(toChild[1], "x", 1));
  char ended = 0;
  ASSERT_TRUE(readAll(toTest[0], &ended, 1));
  // Its fd directory is now empty. Once its listing is old enough to be read again, it
  // is read through the thread left; so is a fresh pass, as who sent a request is found.
  std::this_thread::sleep_for(SocketOwners::kRelistAfter + std::chrono::milliseconds(100));
  EXPECT_EQ(listenerOwner(*tables, port), child);
  EXPECT_EQ(findSocketHolder(inode, ::getuid()), child);

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {toTest[0], toChild[0], toChild[1]}) ::close(fd);
}

TEST(SocketOwnersOfProcesses, NewSocketOnAReusedDescriptorNumber) {
  auto tables = newLinuxTableSource();
  LoopbackSockets s;
  const Bound first = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(listenerOwner(*tables, first.port), ::getpid());

  // Closing and opening again gives back the lowest free number: the same descriptor
  // now holds another socket, which listing the descriptors cannot reveal.
  s.close(first.fd);
  const Bound second = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(second.fd, first.fd);
  EXPECT_EQ(listenerOwner(*tables, second.port), ::getpid());
}

TEST(SocketOwnersOfProcesses, AHolderThatClosedItsCopyAfterHandingItOnLosesItAtOnce) {
  struct stat own {};
  ASSERT_EQ(::stat("/proc/self/fd", &own), 0);
  if (own.st_size == 0) GTEST_SKIP() << "this kernel gives no descriptor count for /proc/PID/fd (before Linux 6.2)";
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
  const pid_t receiver = ::fork();
  ASSERT_GE(receiver, 0);
  if (receiver == 0) {
    if (ostrel::testing::receiveDescriptor(channel[1]) < 0) ::_exit(1);
    writeAll(channel[1], "r", 1);
    for (;;) ::pause();
  }
  auto tables = newLinuxTableSource();
  LoopbackSockets s;
  const Bound listener = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(listenerOwner(*tables, listener.port), ::getpid());

  ASSERT_TRUE(ostrel::testing::sendDescriptor(channel[0], listener.fd));
  char received = 0;
  ASSERT_TRUE(readAll(channel[0], &received, 1));
  s.close(listener.fd);
  // At once, with no time for the listing to age: the count of descriptors fell.
  EXPECT_EQ(listenerOwner(*tables, listener.port), receiver);

  ::kill(receiver, SIGKILL);
  ::waitpid(receiver, nullptr, 0);
  ::close(channel[0]);
  ::close(channel[1]);
}

// The sockets of the live tables on these ports only, so that other programs on the
// machine cannot change what the lookup has to find.
std::vector<KernelSocket> liveListeners(std::initializer_list<uint16_t> ports) {
  std::vector<KernelSocket> all;
  EXPECT_EQ(dumpKernelSockets(Transport::tcp, false, all), 0);
  std::vector<KernelSocket> mine;
  for (const auto& s : all) {
    for (uint16_t port : ports) {
      if (((s.localPort[0] << 8) | s.localPort[1]) == port && s.state == 10) mine.push_back(s);
    }
  }
  return mine;
}

TEST(SocketOwnersOfProcesses, OwnScanLeavesNoDescriptorBehind) {
  SocketOwners owners;
  LoopbackSockets s;
  const Bound first = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  auto found = liveListeners({first.port});
  ASSERT_EQ(found.size(), 1u);
  owners.attribute(found);
  EXPECT_EQ(found[0].pid, static_cast<uint32_t>(::getpid()));

  // The next socket takes the lowest free number, the one the scan used to list this
  // process's own descriptors. It must count as new, not as a reused descriptor.
  const Bound second = s.bind(SOCK_STREAM, "127.0.0.1");
  ASSERT_FALSE(HasFailure());
  found = liveListeners({second.port});
  ASSERT_EQ(found.size(), 1u);
  owners.attribute(found);
  EXPECT_EQ(found[0].pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(owners.counters().fullScans, 0u);
}

// A process tree of real directories and links, shaped like /proc.
class ProcTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void link(int pid, int fd, const std::string& target) {
    const auto dir = root_ / std::to_string(pid) / "fd";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / std::to_string(fd));
    std::filesystem::create_symlink(target, dir / std::to_string(fd));
  }
  void removeProcess(int pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

  static std::vector<KernelSocket> sockets(std::initializer_list<uint64_t> inodes) {
    std::vector<KernelSocket> out;
    for (uint64_t inode : inodes) out.push_back(KernelSocket{.inode = inode});
    return out;
  }
  static std::vector<uint32_t> pids(const std::vector<KernelSocket>& sockets) {
    std::vector<uint32_t> out;
    for (const auto& s : sockets) out.push_back(s.pid);
    return out;
  }

  std::filesystem::path root_;
};

TEST_F(ProcTree, ReadsOnlyWhatChangedSinceTheLastLookup) {
  link(100, 3, "socket:[1001]");
  link(100, 4, "/dev/null");
  link(200, 5, "socket:[2001]");
  std::filesystem::create_directories(root_ / "self");  // not a process
  SocketOwners owners(root_.string());
  using Counters = SocketOwners::Counters;
  auto expectCounters = [&](Counters want) {
    const Counters got = owners.counters();
    EXPECT_EQ(got.incrementalScans, want.incrementalScans);
    EXPECT_EQ(got.fullScans, want.fullScans);
    EXPECT_EQ(got.linksRead, want.linksRead);
  };

  // First lookup: every link read once. 3001 has no holder; 0 is a time-wait socket.
  auto s = sockets({1001, 2001, 3001, 0});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100, 200, 0, 0}));
  expectCounters({1, 0, 3});

  // Nothing changed: answered from memory, including the socket nobody holds.
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100, 200, 0, 0}));
  expectCounters({1, 0, 3});

  // A new descriptor: only its link is read.
  link(200, 6, "socket:[2002]");
  s = sockets({1001, 2001, 2002});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100, 200, 200}));
  expectCounters({2, 0, 4});

  // A known descriptor number re-used for a new socket: the listing looks the same,
  // so one full pass reads every link again (4 links now).
  link(100, 3, "socket:[1002]");
  s = sockets({1002, 2001, 2002});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100, 200, 200}));
  expectCounters({3, 1, 8});

  // The remembered holder is gone and another process holds the socket now.
  removeProcess(100);
  link(300, 3, "socket:[1002]");
  s = sockets({1002, 2001});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{300, 200}));
  expectCounters({4, 1, 9});
}

TEST_F(ProcTree, AHolderThatClosedItsCopyLosesTheSocketWhileItRuns) {
  // Handed over a Unix socket: the receiver holds the socket on a descriptor of its own,
  // and the sender, still running, closes its copy.
  // The laid-out tree has no descriptor counts, so only the listing's age tells.
  link(100, 3, "socket:[1001]");
  link(100, 4, "/dev/null");
  auto now = SocketOwners::Clock::now();
  SocketOwners owners(root_.string(), [&now] { return now; });
  auto s = sockets({1001});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100}));

  link(200, 7, "socket:[1001]");
  std::filesystem::remove(root_ / "100" / "fd" / "3");
  now += SocketOwners::kRelistAfter;
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{200}));
  EXPECT_EQ(owners.counters().fullScans, 0u) << "found without reading every link again";
}

TEST_F(ProcTree, ASocketClosedAfterTheTablesWereReadKeepsItsHolderOnceAndOnlyWhileItRuns) {
  // The tables list a socket whose holder closes it before the lookup: the row is from
  // before the close. Still listed at the next lookup, nobody holds it.
  link(100, 3, "socket:[1001]");
  link(100, 4, "socket:[1002]");
  link(200, 5, "socket:[2001]");
  auto now = SocketOwners::Clock::now();
  SocketOwners owners(root_.string(), [&now] { return now; });
  auto s = sockets({1001, 1002, 2001});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100, 100, 200}));

  std::filesystem::remove(root_ / "100" / "fd" / "3");
  removeProcess(200);
  now += SocketOwners::kRelistAfter;
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{100, 100, 0})) << "a holder that has exited holds nothing";
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{0, 100, 0}));
}

TEST_F(ProcTree, UnreadableTreeAttributesNothing) {
  SocketOwners owners((root_ / "missing").string());
  auto s = sockets({1001, 0});
  owners.attribute(s);
  EXPECT_EQ(pids(s), (std::vector<uint32_t>{0, 0}));
}

}  // namespace
}  // namespace ostrel::collector
