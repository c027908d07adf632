// The process queries against real processes: this test's own, a kernel thread, a
// child that ends while its handle is open, and identifiers that name nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "collector/process_queries.h"

namespace ostrel::collector {
namespace {

std::optional<std::string> imagePathOf(int64_t pid) {
  auto& queries = systemProcessQueries();
  const auto handle = queries.openLimited(pid);
  if (!handle) return std::nullopt;
  auto path = queries.imagePath(*handle);
  queries.close(*handle);
  return path;
}

TEST(LinuxProcessQueries, OwnProcessGivesOwnImagePath) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto path = imagePathOf(::getpid());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, self);
  EXPECT_TRUE(systemProcessQueries().probe(::getpid()));
}

TEST(LinuxProcessQueries, IdentifiersOfNoProcessFailCleanly) {
  const int64_t own = ::getpid();
  // Far beyond any pid_max; negative; and two that would name this very process if the
  // identifier were truncated or its sign dropped.
  const int64_t cases[] = {0, 0x7FFFFFF0, -1, -own, (int64_t{1} << 32) + own};
  for (int64_t pid : cases) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(systemProcessQueries().openLimited(pid).has_value());
    EXPECT_FALSE(systemProcessQueries().probe(pid));
  }
}

TEST(LinuxProcessQueries, KernelThreadOpensButHasNoImage) {
  std::ifstream comm("/proc/2/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "kthreadd") GTEST_SKIP() << "no kthreadd visible as pid 2";
  auto& queries = systemProcessQueries();
  const auto handle = queries.openLimited(2);
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(queries.imagePath(*handle).has_value());
  queries.close(*handle);
  EXPECT_TRUE(queries.probe(2));
}

TEST(LinuxProcessQueries, HandleOfAnEndedProcessReadsNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  auto& queries = systemProcessQueries();
  const auto handle = queries.openLimited(child);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(queries.imagePath(*handle).has_value()) << "while it runs";
  ::kill(child, SIGKILL);
  // Ended but not yet reaped: its /proc directory stays, and still it holds nothing.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(queries.probe(child)) << "a zombie counts as gone";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The handle belongs to the ended process; it never reads another one's image.
  EXPECT_FALSE(queries.imagePath(*handle).has_value());
  queries.close(*handle);
  EXPECT_FALSE(queries.probe(child));
}

}  // namespace
}  // namespace ostrel::collector
