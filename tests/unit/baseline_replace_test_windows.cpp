// Saving the baseline on Windows: MoveFileExW replaces the file, and a program that
// holds the file open without delete sharing makes the save fail and keeps the old
// content.

#include <gtest/gtest.h>
#include <windows.h>

#include "base/files.h"
#include "base/utf16.h"
#include "exposure/baseline.h"
#include "unit/baseline_fixture.h"
#include "unit/temp_dir.h"

namespace ostrel::exposure {
namespace {

using testing::folderNames;
using testing::numberedSnapshot;
using testing::serverWithBaseline;
using testing::TempDir;

// The file opened the way another program might: reading and writing shared,
// deleting and renaming not.
struct HeldOpen {
  explicit HeldOpen(const std::string& path)
      : handle(CreateFileW(base::wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldOpen() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE handle;
};

TEST(BaselineWindows, SaveReplacesTheFile) {
  TempDir dir;
  // Joined as text: the temporary folder's own helper reads names in the code page.
  std::string folder = dir.path("") + "Prog\xC3\xA4mData\\Ostrel";
  std::string path = folder + "\\ostrel-baseline.json";
  auto s = serverWithBaseline(path);
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(1)));
  auto saved = s->baseline().write(numberedSnapshot(3));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(testing::utf8Path(*saved), testing::utf8Path(path).lexically_normal());
  EXPECT_EQ(s->baseline().read()->sockets.size(), 3u);
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"ostrel-baseline.json"});
  EXPECT_EQ(folderNames(dir.path("")), std::vector<std::string>{"Prog\xC3\xA4mData"});

  std::string target = dir.write("target", "old");
  std::string source = dir.write("source", "new");
  ASSERT_TRUE(replaceBaselineFile(source, target));
  EXPECT_EQ(*base::readFile(target), "new");
  EXPECT_EQ(GetFileAttributesW(base::wideFromUtf8(source).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(BaselineWindows, AFileHeldOpenWithoutDeleteSharingFailsTheSave) {
  TempDir dir;
  std::string path = dir.path("ostrel-baseline.json");
  auto s = serverWithBaseline(path);
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(1)));
  std::string old = *base::readFile(path);
  {
    HeldOpen other(path);
    ASSERT_NE(other.handle, INVALID_HANDLE_VALUE);
    auto saved = s->baseline().write(numberedSnapshot(4));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message().rfind("replace baseline: ", 0), 0u) << saved.error().message();
    EXPECT_GT(saved.error().message().size(), std::string("replace baseline: ").size());
    EXPECT_EQ(*base::readFile(path), old);
    EXPECT_EQ(folderNames(dir.path("")), std::vector<std::string>{"ostrel-baseline.json"});
  }
  // Once the other program lets go, the next save goes through.
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(4)));
  EXPECT_EQ(s->baseline().read()->sockets.size(), 4u);
}

}  // namespace
}  // namespace ostrel::exposure
