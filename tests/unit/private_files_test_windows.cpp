// The history store's files on Windows against the real system: a new file is granted
// to SYSTEM and Administrators only, one already there is left as it is, a folder at a
// file's name (or a file at a folder's) is refused, and one holder at a time has the
// lock. (Wine makes no symbolic links, so the refusal of one is not checked here.)

#include <gtest/gtest.h>
#include <windows.h>

#include "base/files.h"
#include "base/private_files.h"
#include "base/utf16.h"
#include "unit/file_access_windows.h"
#include "unit/temp_dir.h"

namespace ostrel::base {
namespace {

using ostrel::testing::daclText;
using ostrel::testing::grantsOthers;
using ostrel::testing::underWine;

void expectOwnerOnly(const std::string& path) {
  const std::string dacl = daclText(path);
  if (!underWine()) {
    EXPECT_EQ(dacl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)") << path;
    return;
  }
  // Under Wine only the Unix mode survives: nobody but the owner's side is granted
  // anything, where a file made the ordinary way lets everybody read.
  EXPECT_FALSE(grantsOthers(dacl)) << path << ": " << dacl;
}

TEST(PrivateFilesWindows, ANewFileIsTheOwnersAndAnExistingOneIsLeftAsItIs) {
  ostrel::testing::TempDir dir;
  const std::string fresh = dir.path("history.db");
  auto before = checkPrivateFile(fresh);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(*before);

  ASSERT_TRUE(ensurePrivateFile(fresh));
  auto after = checkPrivateFile(fresh);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(*after);
  EXPECT_EQ(readFile(fresh).value_or("?"), "");
  expectOwnerOnly(fresh);

  const std::string kept = dir.write("kept.db", "SQLite format 3");
  const std::string keptAccess = daclText(kept);
  ASSERT_TRUE(ensurePrivateFile(kept));
  EXPECT_EQ(readFile(kept).value_or("?"), "SQLite format 3");
  EXPECT_EQ(daclText(kept), keptAccess);
}

TEST(PrivateFilesWindows, WhatIsNotAPlainFileOrFolderAtTheNameIsRefused) {
  ostrel::testing::TempDir dir;
  const std::string folder = dir.path("store");
  ASSERT_TRUE(CreateDirectoryW(wideFromUtf8(folder).c_str(), nullptr));
  const std::string file = dir.write("history.db", "");

  auto folderAsFile = checkPrivateFile(folder);
  ASSERT_FALSE(folderAsFile);
  EXPECT_EQ(folderAsFile.error().message(), folder + " is not a regular file");
  EXPECT_TRUE(checkPrivateFolder(folder));

  struct Case {
    std::string folder;
    const char* why;
  };
  for (const auto& c :
       {Case{file, "a file"}, Case{dir.path("missing"), "missing"}, Case{std::string("a\0b", 3), "holds a NUL"}}) {
    auto refused = checkPrivateFolder(c.folder);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_TRUE(refused.error().message().starts_with("stat " + c.folder + ": ")) << refused.error().message();
  }
}

TEST(PrivateFilesWindows, OneHolderAtATimeHasTheLock) {
  ostrel::testing::TempDir dir;
  const std::string path = dir.path("history.db.lock");
  auto first = lockExclusively(path);
  ASSERT_TRUE(first) << first.error().message();
  expectOwnerOnly(path);

  auto second = lockExclusively(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(isLockHeld(second.error())) << second.error().message();
  EXPECT_EQ(second.error().message(), path + " is held by another process");

  *first = ExclusiveLock();
  auto again = lockExclusively(path);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace ostrel::base
