// Termination through a process file descriptor, against real child processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "server/terminate.h"

namespace ostrel::server {
namespace {

pid_t startSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

TEST(Terminate, EndsTheOpenedProcess) {
  pid_t child = startSleeper();
  ASSERT_GT(child, 0);
  auto opened = OpenedProcess::open(child);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->terminate());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Once the opened process has gone, the descriptor names nothing: a process that took
// over its identifier would not be touched.
TEST(Terminate, ProcessGoneSinceOpeningIsNotEndedAgain) {
  pid_t child = startSleeper();
  auto opened = OpenedProcess::open(child);
  ASSERT_TRUE(opened);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto again = opened->terminate();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "TerminateProcess: No such process");
}

TEST(Terminate, ProcessThatDoesNotExistCannotBeOpened) {
  pid_t child = startSleeper();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int64_t pid : {static_cast<int64_t>(child), int64_t{0}, int64_t{-5}, int64_t{INT_MAX} + 1}) {
    auto opened = OpenedProcess::open(pid);
    ASSERT_FALSE(opened) << pid;
    EXPECT_EQ(opened.error().message(), "OpenProcess: No such process");
  }
}

TEST(Terminate, OwnIdentifierIsOurs) { EXPECT_EQ(currentProcessId(), getpid()); }

}  // namespace
}  // namespace ostrel::server
