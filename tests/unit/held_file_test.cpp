// A file on its way to its place is held open: a clean-up of abandoned files leaves it
// alone until it is dropped, also once it has been moved into place, and takes nothing
// that is not a regular file.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "unit/temp_dir.h"

namespace ostrel::base {
namespace {

using ostrel::testing::TempDir;

Result<bool> removed(const std::string& path) { return removeUnheldFile(path); }

TEST(HeldFile, RemovedOnlyOnceNobodyHoldsIt) {
  TempDir dir;
  const std::string name = dir.path(".ostrel-baseline-1.tmp");
  auto held = writeHeldNewFile(name, "text", NewFileAccess::everyoneReads);
  ASSERT_TRUE(held) << held.error().message();
  auto read = readFile(name);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "text");
  EXPECT_EQ(removed(name), false);

  const std::string target = dir.path("ostrel-baseline.json");
  ASSERT_TRUE(replaceFile(name, target));
  EXPECT_EQ(removed(target), false) << "moved into place, it is still held";

  *held = HeldFile();
  EXPECT_EQ(removed(target), true);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(removed(target), false) << "a missing file is nothing to remove";
}

TEST(HeldFile, ATakenNameIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string name = dir.write("taken.tmp", "first");
  auto held = writeHeldNewFile(name, "second", NewFileAccess::everyoneReads);
  ASSERT_FALSE(held);
  EXPECT_TRUE(isFileExists(held.error())) << held.error().message();
  auto read = readFile(name);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "first");
}

TEST(HeldFile, OnlyRegularFilesAreRemoved) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("folder.tmp"));
  EXPECT_EQ(removed(dir.path("folder.tmp")), false);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("folder.tmp")));
#ifndef _WIN32
  const std::string target = dir.write("target", "kept");
  std::filesystem::create_symlink(target, dir.path("link.tmp"));
  EXPECT_EQ(removed(dir.path("link.tmp")), false);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.tmp")));
  EXPECT_TRUE(std::filesystem::exists(target));
#endif
}

}  // namespace
}  // namespace ostrel::base
