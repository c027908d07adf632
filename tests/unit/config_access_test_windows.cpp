// Keeping the service's configuration to SYSTEM and the Administrators group, against
// the real security calls: a folder and a file made the ordinary way (so they carry
// what their parent passes on), restricted, and read back.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/utf16.h"
#include "unit/temp_dir.h"
#include "winservice_host/config_access.h"

namespace ostrel::winservice {
namespace {

// What reading the security back shows: the owner, whether the list is protected, and
// each entry as "A;<inheritance flags>;<mask>;<sid>".
struct Security {
  std::string owner;
  bool isProtected = false;
  std::vector<std::string> entries;
};

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = base::utf8FromWide(text);
  LocalFree(text);
  return out;
}

Security readBack(const std::string& path) {
  Security s;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(base::wideFromUtf8(path).c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                     nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfoW " << path << ": " << code;
    return s;
  }
  s.owner = owner != nullptr ? sidText(owner) : "";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) s.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    std::ostringstream entry;
    entry << (header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "A" : "T" + std::to_string(header->AceType)) << ";"
          << static_cast<int>(header->AceFlags) << ";0x" << std::hex << static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask
          << ";" << sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    s.entries.push_back(entry.str());
  }
  LocalFree(descriptor);
  return s;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const char* const kSystem = "S-1-5-18";
const char* const kAdministrators = "S-1-5-32-544";
const char* const kEverybody = "S-1-1-0";

std::string sidOf(const std::string& entry) { return entry.substr(entry.rfind(';') + 1); }

TEST(ConfigAccess, AFolderAndFileMadeTheOrdinaryWayAreTakenBackFromEverybodyElse) {
  ostrel::testing::TempDir dir;
  const std::string folder = dir.path("Ostrel");
  ASSERT_TRUE(CreateDirectoryW(base::wideFromUtf8(folder).c_str(), nullptr));
  const std::string file = dir.write("Ostrel\\ostrel.config.json", "{\"addr\":\"127.0.0.1:9\"}");

  struct Case {
    std::string path;
    PathKind kind;
    std::string inherit;  // the entries' inheritance flags, as read back on Windows
  };
  for (const auto& c : {Case{folder, PathKind::directory, "3"}, Case{file, PathKind::other, "0"}}) {
    SCOPED_TRACE(c.path);
    Security before = readBack(c.path);
    auto was = isServiceOnly(c.path, c.kind);
    ASSERT_TRUE(was) << was.error().message();
    EXPECT_FALSE(*was);
    ASSERT_TRUE(restrictServiceOnly(c.path, c.kind));
    Security after = readBack(c.path);
    auto now = isServiceOnly(c.path, c.kind);
    ASSERT_TRUE(now) << now.error().message();

    if (!underWine()) {
      EXPECT_EQ(after.owner, kAdministrators);
      EXPECT_TRUE(after.isProtected);
      EXPECT_EQ(after.entries, (std::vector<std::string>{"A;" + c.inherit + ";0x1f01ff;" + kSystem,
                                                         "A;" + c.inherit + ";0x1f01ff;" + kAdministrators}));
      EXPECT_TRUE(*now);
      continue;
    }
    // Wine keeps no descriptor of its own here: it turns the list into the Unix mode
    // and builds one back from the mode, always SYSTEM and the owner (Wine's own user,
    // the Unix owner) with full access, and everybody for the bits others have. So the
    // Administrators owner and the protection are lost, and the one change that
    // survives is that everybody's entry is gone. Nothing read back is the service's
    // alone, and every installation restricts again.
    EXPECT_NE(std::find_if(before.entries.begin(), before.entries.end(),
                           [](const std::string& e) { return sidOf(e) == kEverybody; }),
              before.entries.end())
        << "made the ordinary way, everybody may read it";
    EXPECT_FALSE(after.isProtected);
    EXPECT_EQ(after.owner, before.owner);
    std::vector<std::string> who;
    for (const auto& e : after.entries) who.push_back(sidOf(e));
    EXPECT_EQ(who, (std::vector<std::string>{kSystem, before.owner}));
    EXPECT_FALSE(*now);
  }
  EXPECT_EQ(contents(file), "{\"addr\":\"127.0.0.1:9\"}");
}

TEST(ConfigAccess, AFolderWhereAFileWasExpectedAndTheOtherWayRoundAreRefused) {
  ostrel::testing::TempDir dir;
  const std::string folder = dir.path("Ostrel");
  ASSERT_TRUE(CreateDirectoryW(base::wideFromUtf8(folder).c_str(), nullptr));
  const std::string file = dir.write("plain.txt", "x");
  auto asFile = restrictServiceOnly(folder, PathKind::other);
  ASSERT_FALSE(asFile);
  EXPECT_EQ(asFile.error().message(), "protect " + folder + ": a folder where a file was expected");
  auto asFolder = isServiceOnly(file, PathKind::directory);
  ASSERT_FALSE(asFolder);
  EXPECT_EQ(asFolder.error().message(), "protect " + file + ": not a folder");
  auto missing = restrictServiceOnly(dir.path("missing.json"), PathKind::other);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("protect " + dir.path("missing.json") + ": "))
      << missing.error().message();
}

}  // namespace
}  // namespace ostrel::winservice
