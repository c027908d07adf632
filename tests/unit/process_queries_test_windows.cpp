// The process queries against real processes: this test's own, a child it starts
// from a folder whose name needs more than ASCII, and identifiers that name nothing.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "collector/process_queries.h"

namespace ostrel::collector {
namespace {

std::wstring ownImagePath() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::wstring(buffer.data(), n);
}

std::optional<std::string> imagePathOf(int64_t pid) {
  auto& queries = systemProcessQueries();
  const auto handle = queries.openLimited(pid);
  if (!handle) return std::nullopt;
  auto path = queries.imagePath(*handle);
  queries.close(*handle);
  return path;
}

TEST(SystemProcessQueries, OwnProcessGivesOwnImagePath) {
  const int64_t pid = GetCurrentProcessId();
  const auto path = imagePathOf(pid);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, base::utf8FromWide(ownImagePath()));
  EXPECT_TRUE(systemProcessQueries().probe(pid));
}

TEST(SystemProcessQueries, IdentifiersOfNoProcessFailCleanly) {
  // Windows hands out multiples of four; this one is far beyond any live process.
  const int64_t own = GetCurrentProcessId();
  const int64_t cases[] = {0x7FFFFFF0, -1, -own, (int64_t{1} << 32) + own};
  for (int64_t pid : cases) {
    SCOPED_TRACE(pid);
    // The last two would name this very process if the identifier were truncated.
    EXPECT_FALSE(systemProcessQueries().openLimited(pid).has_value());
    EXPECT_FALSE(systemProcessQueries().probe(pid));
  }
}

// A suspended copy of this program in a folder named with accents, a symbol outside
// the basic plane and a CJK character, so the UTF-16 path must be decoded, not cast.
class ChildInUnicodeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    folder_ = std::wstring(temp) + L"ostrel-proze\u00df-\U0001F50D-\u8def-" + std::to_wstring(GetCurrentProcessId());
    exe_ = folder_ + L"\\probe.exe";
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CopyFileW(ownImagePath().c_str(), exe_.c_str(), FALSE)) << GetLastError();
    std::wstring commandLine = L"\"" + exe_ + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(exe_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startup, &child_))
        << GetLastError();
  }

  void TearDown() override {
    if (child_.hProcess != nullptr) {
      TerminateProcess(child_.hProcess, 0);
      WaitForSingleObject(child_.hProcess, 10000);
      CloseHandle(child_.hThread);
      CloseHandle(child_.hProcess);
    }
    DeleteFileW(exe_.c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  std::wstring folder_;
  std::wstring exe_;
  PROCESS_INFORMATION child_{};
};

TEST_F(ChildInUnicodeFolder, ImagePathDecodesToUtf8) {
  const auto path = imagePathOf(child_.dwProcessId);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, base::utf8FromWide(exe_));
  EXPECT_NE(path->find("proze\xc3\x9f-\xf0\x9f\x94\x8d-\xe8\xb7\xaf-"), std::string::npos) << *path;
  EXPECT_TRUE(systemProcessQueries().probe(child_.dwProcessId));
}

}  // namespace
}  // namespace ostrel::collector
