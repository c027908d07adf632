// The child-process runner against real programs: small shell scripts written for each
// test, started through the runner like netsh would be.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "actions/runner.h"
#include "support/stand_ins_posix.h"
#include "unit/temp_dir.h"

namespace ostrel::actions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrel::testing::processEnds;
using ostrel::testing::TempDir;

// Writes body behind a #!/bin/sh line and sets mode 0755 so the runner can exec the file directly;
// returns the file's path.
std::string executable(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// Waits until the file exists and holds a line; its process ids.
std::vector<pid_t> waitForPids(const std::string& file) {
  // Polls every 10ms for up to ten seconds, reopening the file each time because the script writes
  // it while running. Returns every whitespace-separated pid read; on timeout it records a test
  // failure and returns an empty list.
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    if (!pids.empty()) return pids;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no process ids in " << file;
  return {};
}

// Sets PATH for the test and puts the old one back.
class SearchPath {
 public:
  explicit SearchPath(const std::string& path) {
    // An unset PATH leaves old_ empty, so the destructor unsets PATH rather than setting it to an
    // empty string.
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~SearchPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The script prints its argument count, then each argument in brackets. Any splitting, joining,
// dropped empty argument or shell expansion would change that output, and the marker file appears
// only if the command-substitution argument were executed.
TEST(Runner, ArgumentsArriveOneByOneAndNothingIsInterpreted) {
  TempDir dir;
  std::string program =
      executable(dir, "args", "printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  std::string marker = dir.path("pwned");
  std::vector<std::string> args = {
      "a b",         "",           "x\"y", "$(touch " + marker + ")", "; echo hi", "back\\slash\\", "*", "tab\there",
      "line\nbreak", "caf\xc3\xa9"};
  auto run = runCommand(base::Context(), program, args);
  ASSERT_FALSE(run.error) << run.error->message();
  // E.g. with ten arguments the expected text starts "10\n[a b]\n[]\n".
  std::string want = std::to_string(args.size()) + "\n";
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run.stdoutText, want);
  EXPECT_EQ(run.stderrText, "");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "an argument was run by a shell";
}

TEST(Runner, OutputAndExitStatusAreReported) {
  TempDir dir;
  // More than a pipe holds on both streams, so a runner that read one stream to its end
  // before the other would stall with the program.
  std::string program = executable(dir, "noisy",
                                   "head -c 300000 /dev/zero | tr '\\0' o\n"
                                   "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                   "echo done\nexit 3\n");
  // A non-zero exit comes back as an error, while both captured streams are still returned in
  // full.
  auto run = runCommand(base::Context(), program, {});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exit status 3");
  EXPECT_EQ(run.stdoutText, std::string(300000, 'o') + "done\n");
  EXPECT_EQ(run.stderrText, std::string(300000, 'e'));

  auto ok = runCommand(base::Context(), executable(dir, "quiet", "exit 0\n"), {});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.stdoutText, "");

  // The script sends SIGTERM to its own shell ($$), so the outcome is a signal rather than an exit
  // code, and output written before it is kept.
  auto signalled = runCommand(base::Context(), executable(dir, "self", "echo before\nkill -TERM $$\n"), {});
  ASSERT_TRUE(signalled.error);
  EXPECT_EQ(signalled.error->message(), "signal: terminated");
  EXPECT_EQ(signalled.stdoutText, "before\n");
}

// PATH starts with an empty entry, then the first folder, then the second. The first folder holds
// a directory with the program's name and an unrelated plain file; the second holds the real
// executable and a script without execute permission. Only the executable is found.
TEST(Runner, ProgramsComeFromTheSearchPathOnly) {
  TempDir first, second;
  // Earlier entries that are not runnable programs of that name are passed over.
  std::filesystem::create_directory(first.path("ostrel-probe"));
  first.write("other", "");
  std::string notExecutable = second.write("ostrel-probe-plain", "#!/bin/sh\necho plain\n");
  executable(second, "ostrel-probe", "echo found \"$0\"\n");
  SearchPath path(":" + first.path("") + ":" + second.path(""));

  auto run = runCommand(base::Context(), "ostrel-probe", {});
  ASSERT_FALSE(run.error) << run.error->message();
  EXPECT_EQ(run.stdoutText, "found " + second.path("ostrel-probe") + "\n");

  // All four names fail with the same message: a program that exists nowhere, a script lacking
  // execute permission, a plain empty file, and the empty name. Stdout stays empty for each.
  for (std::string name : {"ostrel-no-such-program", "ostrel-probe-plain", "other", ""}) {
    auto missing = runCommand(base::Context(), name, {"x"});
    ASSERT_TRUE(missing.error) << name;
    EXPECT_EQ(missing.error->message(), "exec: \"" + name + "\": executable file not found in $PATH");
    EXPECT_EQ(missing.stdoutText, "");
  }
  (void)notExecutable;
}

// The file is executable but has no #! line. execve refuses it with ENOEXEC, and the runner
// reports that rather than handing the file to /bin/sh, so the marker is never created.
TEST(Runner, FileWithoutInterpreterLineIsNotHandedToAShell) {
  TempDir dir;
  std::string marker = dir.path("ran");
  std::string plain = dir.write("plain", "touch " + marker + "\n");
  chmod(plain.c_str(), 0755);
  auto run = runCommand(base::Context(), plain, {});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "fork/exec " + plain + ": Exec format error");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Runner, ArgumentWithNulIsRefused) {
  // The length 3 keeps the embedded NUL, which a C argv entry cannot carry; the runner refuses the
  // call with its own message.
  auto run = runCommand(base::Context(), "/bin/echo", {std::string("a\0b", 3)});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exec: \"/bin/echo\": an argument holds a NUL byte");
}

TEST(Runner, DeadlineKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  std::string pids = dir.path("pids");
  struct Case {
    std::string name, body;
  } cases[] = {
      // A child of the script holds the output pipes open after the script is gone.
      {"waits", "echo started\nsleep 600 &\necho \"$$ $!\" > " + pids + ".1\nwait\n"},
      // The program closes its output but runs on.
      {"closes", "echo \"$$\" > " + pids + ".2\nexec >&- 2>&-\nsleep 600\n"},
  };
  // Each case writes its pids to its own numbered file (pids.1, pids.2), so the second case never
  // reads the first case's ids.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++index;
    auto started = Clock::now();
    auto run = runCommand(base::Context().withTimeout(300ms), executable(dir, c.name, c.body), {});
    auto took = Clock::now() - started;
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message(), "killed: context deadline exceeded");
    EXPECT_TRUE(run.error->is(base::errDeadlineExceeded()));
    // The run lasts at least the 300ms deadline and far less than the 600-second sleep, so the
    // runner did not wait for the stray child or for end-of-file.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    // Every pid the script recorded, meaning the shell and, in the first case, its background
    // sleep, must be gone afterwards.
    for (pid_t pid : waitForPids(pids + "." + std::to_string(index))) EXPECT_TRUE(processEnds(pid)) << pid;
  }
  auto run = runCommand(base::Context(), executable(dir, "check", "echo ok\n"), {});
  EXPECT_EQ(run.stdoutText, "ok\n") << "the runner is fine after killing";
}

TEST(Runner, CancellationKillsAtOnce) {
  TempDir dir;
  std::string pids = dir.path("pids");
  std::string program = executable(dir, "hang", "sleep 600 &\necho \"$$ $!\" > " + pids + "\nwait\n");
  base::Context ctx = base::Context().withCancel();
  std::vector<pid_t> started;
  // The cancel fires from another thread only after both pids are on disk. This ensures the script
  // and its child are running when the context is cancelled.
  std::thread canceller([&] {
    started = waitForPids(pids);
    ctx.cancel();
  });
  auto run = runCommand(ctx, program, {});
  canceller.join();
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "killed: context canceled");
  ASSERT_EQ(started.size(), 2u);
  for (pid_t pid : started) EXPECT_TRUE(processEnds(pid)) << pid;

  // A context cancelled before the call gives the bare "context canceled" message, without the
  // "killed: " prefix seen when a running program is stopped.
  auto ended = base::Context().withCancel();
  ended.cancel();
  auto never = runCommand(ended, program, {});
  ASSERT_TRUE(never.error);
  EXPECT_EQ(never.error->message(), "context canceled");
}

// ScopedCommandTimeout replaces the 15-second value only while it lives and restores it when
// destroyed.
TEST(Runner, CommandTimeoutIsFifteenSecondsUnlessATestShortensIt) {
  EXPECT_EQ(commandTimeout(), 15s);
  {
    ScopedCommandTimeout shorter(250ms);
    EXPECT_EQ(commandTimeout(), 250ms);
  }
  EXPECT_EQ(commandTimeout(), 15s);
}

}  // namespace
}  // namespace ostrel::actions
