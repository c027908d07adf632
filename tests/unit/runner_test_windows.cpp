// The child-process runner on Windows against a real program, ostrel-test-child.exe,
// found on the search path like netsh would be.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/runner.h"
#include "base/utf16.h"

namespace ostrel::actions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Cuts the module path of the running test executable at its last backslash or slash to get its
// folder. The path is assumed to fit in MAX_PATH characters.
std::wstring ownFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

// Puts our own folder (where the test child is built) first on PATH for one test.
class ChildOnPath : public ::testing::Test {
 protected:
  // Saves PATH and puts the test's own folder first, so ostrel-test-child is found there; TearDown
  // restores the saved value. 32768 wide characters covers the longest value a Windows environment
  // variable can hold.
  void SetUp() override {
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(L"PATH", old, 32768);
    old_.assign(old, n);
    SetEnvironmentVariableW(L"PATH", (ownFolder() + L";" + old_).c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"PATH", old_.c_str()); }

 private:
  std::wstring old_;
};

// Writes each argument's bytes as lowercase hex, one line per argument; e.g. "a b" becomes
// "612062\n". Stdout is compared against this, so quotes, tabs and non-ASCII bytes are checked
// exactly.
std::string hexLines(const std::vector<std::string>& args) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto& a : args) {
    for (unsigned char c : a) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '\n';
  }
  return out;
}

// Treats a process that cannot be opened as already gone; otherwise waits up to five seconds for
// it to exit.
bool processEnds(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  DWORD waited = WaitForSingleObject(h, 5000);
  CloseHandle(h);
  return waited == WAIT_OBJECT_0;
}

TEST_F(ChildOnPath, ArgumentsArriveIntactThroughTheCommandLine) {
  // These arguments exercise Windows command-line quoting: empty strings, spaces, embedded quotes,
  // backslashes before a quote or at the end, leading double backslashes and a lone quote. They
  // also include cmd metacharacters and %PATH%, which must arrive literally.
  std::vector<std::string> args = {"plain",
                                   "",
                                   "a b",
                                   "tab\there",
                                   R"(say"hi")",
                                   R"(a\"b)",
                                   R"(a\\"b)",
                                   R"(C:\dir with space\)",
                                   R"(trail\)",
                                   R"(\\server\share)",
                                   "\"",
                                   "caf\xc3\xa9 \xe2\x82\xac",
                                   "& echo hi | more",
                                   "%PATH%",
                                   "name=Ostrel-Block-Inbound-445-TCP"};
  // The first argument selects the child's mode; the rest must arrive byte for byte.
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runCommand(base::Context(), "ostrel-test-child", argv);
  ASSERT_FALSE(run.error) << run.error->message() << "\n" << run.stderrText;
  EXPECT_EQ(run.stdoutText, hexLines(args));
}

TEST_F(ChildOnPath, OutputOfBothStreamsAndTheExitCode) {
  auto run = runCommand(base::Context(), "ostrel-test-child", {"exit", "3"});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exit status 3");
  EXPECT_EQ(run.stdoutText, std::string(300000, 'o') + "done\n");
  EXPECT_EQ(run.stderrText, std::string(300000, 'e'));
  // The name with .exe is found just as the bare name is.
  auto ok = runCommand(base::Context(), "ostrel-test-child.exe", {"exit", "0"});
  EXPECT_FALSE(ok.error);
}

TEST_F(ChildOnPath, ProgramThatIsNotFoundFailsClearly) {
  // The message names %PATH% here, where the POSIX runner's message says $PATH.
  for (std::string name : {"ostrel-no-such-program", ""}) {
    auto run = runCommand(base::Context(), name, {});
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message(), "exec: \"" + name + "\": executable file not found in %PATH%");
  }
}

TEST_F(ChildOnPath, DeadlineAndCancellationKillTheProgramAndWhatItStarted) {
  // Runs once with a four-second deadline, and once with a cancel sent from another thread after
  // four seconds. In hang mode the child prints its own pid and its grandchild's before waiting,
  // and the test reads both back from stdout.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    base::Context ctx = cancel ? base::Context().withCancel() : base::Context().withTimeout(4s);
    std::thread canceller;
    if (cancel) {
      // The lambda copies ctx, so cancelling the copy has to reach the context that runCommand
      // holds.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(4s);
        ctx.cancel();
      });
    }
    auto started = Clock::now();
    auto run = runCommand(ctx, "ostrel-test-child", {"hang"});
    auto took = Clock::now() - started;
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message(), cancel ? "killed: context canceled" : "killed: context deadline exceeded");
    // 20 seconds is well past the four-second trigger, bounding the run without a tight limit.
    EXPECT_LT(took, 20s);
    std::istringstream pids(run.stdoutText);
    DWORD child = 0, grandchild = 0;
    ASSERT_TRUE(pids >> child >> grandchild) << "the child never reported: " << run.stdoutText;
    EXPECT_TRUE(processEnds(child));
    EXPECT_TRUE(processEnds(grandchild)) << "what the program started outlived it";
  }
}

}  // namespace
}  // namespace ostrel::actions
