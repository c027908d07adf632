// The detached start of a program, against real processes.

#include "desktop/child_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST(DetachedStart, TheChildRunsOnItsOwnWithNullStreamsUntilEnded) {
  // A descriptor of ours that an exec would keep; the child's loader may briefly hold
  // descriptors of its own, so the check looks for this one by what it is.
  int ours[2];
  ASSERT_EQ(::pipe(ours), 0);
  const auto pipeName = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(ours[0]));

  auto child = ostrel::desktop::startDetachedProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error().message();
  int64_t pid = (*child)->id();
  ASSERT_TRUE(alive(pid));
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(std::filesystem::read_symlink(fds + std::to_string(fd)), "/dev/null");
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code gone;  // one of the loader's, closed since the listing
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), gone), pipeName) << "our " << pipeName << " leaked";
  }
  EXPECT_FALSE(ec) << ec.message();
  ::close(ours[0]);
  ::close(ours[1]);
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid);

  ASSERT_TRUE((*child)->terminate());
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !alive(pid);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "ended and reaped";
  EXPECT_TRUE((*child)->terminate()) << "ending an ended process is not an error";
}

TEST(DetachedStart, AProgramThatIsNotThereFailsToStart) {
  auto child = ostrel::desktop::startDetachedProcess("/nonexistent/ostrel-service", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "fork/exec /nonexistent/ostrel-service: No such file or directory");
}

}  // namespace
