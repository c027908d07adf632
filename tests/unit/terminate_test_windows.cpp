// Termination through a process handle, against a real child process.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "server/terminate.h"

namespace ostrel::server {
namespace {

// ostrel-test-child.exe sleep, started beside this test; its process information.
PROCESS_INFORMATION startSleeper() {
  wchar_t path[MAX_PATH];
  // n is the length written, so the string holds this executable's full path.
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring exe(path, n);
  // Cutting after the last backslash or slash keeps the directory with its separator; with neither
  // present, npos + 1 wraps to 0 and only the child's bare name remains.
  exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"ostrel-test-child.exe";
  // The quotes keep a directory with spaces in one argument; CreateProcessW may write into this
  // buffer, hence data() rather than c_str().
  std::wstring line = L"\"" + exe + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  // Only the process handle is needed, to wait on and read the exit code; the caller closes it.
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  return info;
}

TEST(Terminate, EndsTheOpenedProcessWithExitCodeOne) {
  PROCESS_INFORMATION child = startSleeper();
  ASSERT_NE(child.hProcess, nullptr);
  auto opened = OpenedProcess::open(child.dwProcessId);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->terminate());
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(child.hProcess);
}

TEST(Terminate, IdentifierThatNamesNoProcessIsRefusedWithTheSystemsMessage) {
  // One identifier fits in 32 bits, one needs 34 bits, one is negative.
  for (int64_t pid : {int64_t{0xFFFFFFF0}, int64_t{1} << 33, int64_t{-1}}) {
    auto opened = OpenedProcess::open(pid);
    ASSERT_FALSE(opened) << pid;
    const std::string& message = opened.error().message();
    EXPECT_TRUE(message.starts_with("OpenProcess: ")) << message;
    EXPECT_GT(message.size(), std::string("OpenProcess: ").size());
  }
}

TEST(Terminate, OwnIdentifierIsOurs) { EXPECT_EQ(currentProcessId(), static_cast<int64_t>(GetCurrentProcessId())); }

}  // namespace
}  // namespace ostrel::server
