// Where a service installation keeps its files on Windows, and who may read the
// configuration file.

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "base/utf16.h"
#include "unit/file_access_windows.h"
#include "unit/temp_dir.h"
#include "winservice/paths.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::daclText;
using ostrel::testing::grantsOthers;
using ostrel::testing::underWine;

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0 && length < 32768) old_ = std::wstring(buffer, length);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(DefaultConfig, LaysTheFilesUnderTheProgramDataFolderAndThePageBesideTheProgram) {
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::string programDir = parentDir(base::utf8FromWide(std::wstring_view(self, length)));
  struct Case {
    std::optional<std::wstring> programData;
    std::string folder;
  };
  for (const auto& c : {Case{L"D:\\Data", "D:\\Data\\Ostrel"}, Case{L"D:\\Data\\", "D:\\Data\\Ostrel"},
                        Case{L"C:\\Donn\u00e9es",
                             "C:\\Donn\xc3\xa9"
                             "es\\Ostrel"},
                        Case{std::nullopt, "C:\\ProgramData\\Ostrel"}}) {
    SCOPED_TRACE(c.folder);
    ScopedEnv env(L"ProgramData", c.programData);
    auto [path, config] = defaultConfig();
    EXPECT_EQ(path, c.folder + "\\ostrel.config.json");
    EXPECT_EQ(config.addr, "127.0.0.1:8877");
    EXPECT_EQ(config.interval, 500ms);
    EXPECT_EQ(config.uiPath, programDir + "\\ostrel-app.html");
    EXPECT_EQ(config.baselinePath, c.folder + "\\ostrel-baseline.json");
    EXPECT_EQ(config.actionToken, "");
  }
}

TEST(ParentDir, KeepsTheDriveRootAndTakesBothSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(C:\Program Files\Ostrel\ostrel-service.exe)", R"(C:\Program Files\Ostrel)"},
      {R"(C:\ostrel-service.exe)", R"(C:\)"},
      {"C:/tools/ostrel-service.exe", "C:/tools"},
      {R"(\\server\share\ostrel-service.exe)", R"(\\server\share)"},
      {"ostrel-service.exe", "."},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(parentDir(path), dir) << path;
}

TEST(EnsureConfig, GrantsTheFileToSystemAndAdministratorsOnly) {
  ostrel::testing::TempDir dir;
  const std::string path = dir.path("Ostrel\\ostrel.config.json");
  server::Config config;
  config.addr = "127.0.0.1:8877";
  config.interval = 500ms;
  config.uiPath = "ostrel-app.html";
  config.baselinePath = "ostrel-baseline.json";
  config.actionToken = "secret";
  ASSERT_TRUE(ensureConfig(path, config));
  const std::string written = daclText(path);
  if (!underWine()) {
    // Protected (no inherited entries), full access for SYSTEM and Administrators, and
    // nothing else.
    EXPECT_EQ(written, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    return;
  }
  // Wine keeps no access list of its own here: it turns the list into the file's Unix
  // mode and reads a list back from the mode. What survives is that nobody but the
  // owner's side is granted anything, where a file made the ordinary way lets
  // everybody read.
  EXPECT_FALSE(grantsOthers(written)) << written;
  EXPECT_NE(written.find("(A;;FA;;;SY)"), std::string::npos) << written;
  const std::string plain = dir.write("plain.txt", "x");
  EXPECT_TRUE(grantsOthers(daclText(plain))) << daclText(plain);
}

}  // namespace
}  // namespace ostrel::winservice
