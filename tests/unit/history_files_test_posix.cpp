// The store's files on a POSIX system: made private, and refused when anything about
// them lets another account decide what they are.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "history/store.h"
#include "unit/temp_dir.h"

namespace ostrel::history {
namespace {

// lstat reports a link's own mode, not its target's. The mask keeps only the permission bits.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(HistoryFiles, MadeOwnerOnlyWhateverTheUmask) {
  testing::TempDir dir;
  const std::string path = dir.path("history.db");
  // With the umask cleared, owner-only modes can come only from the store itself. The umask is
  // restored before any ASSERT can end the test.
  mode_t old = ::umask(0);
  auto opened = Store::openForWriting(path, {});
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().message();
  // Writing a record makes the journal and shared-memory files exist for the mode check.
  ASSERT_TRUE(opened->store->write(Batch{.records = {Record{1, base::nowUtc(), "action", "Info", "x", ""}}}));
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
}

TEST(HistoryFiles, LinksAndFilesOthersMayWriteAreRefused) {
  testing::TempDir dir;
  const std::string real = dir.path("real");
  std::filesystem::create_directory(real);
  {
    // The store closes at the end of this block, before the cases open the same file again.
    auto opened = Store::openForWriting(real + "/history.db", {});
    ASSERT_TRUE(opened) << opened.error().message();
  }
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // the store's path after arranging
    std::string error;
  } cases[] = {
      {"the folder is a link",
       [&] {
         std::filesystem::create_directory_symlink(real, dir.path("linked"));
         return dir.path("linked") + "/history.db";
       },
       " is a symbolic link"},
      {"the file is a link",
       [&] {
         std::filesystem::create_directory(dir.path("other"));
         std::filesystem::create_symlink(real + "/history.db", dir.path("other") + "/history.db");
         return dir.path("other") + "/history.db";
       },
       " is a symbolic link"},
      {"the file is group-writable",
       [&] {
         ::chmod((real + "/history.db").c_str(), 0620);
         return real + "/history.db";
       },
       " may be written by other accounts"},
      {"the journal is writable by others",
       [&] {
         ::chmod((real + "/history.db").c_str(), 0600);
         ::chmod((real + "/history.db-wal").c_str(), 0602);
         // The main file was reset to 0600 above, so only the journal's mode can cause this
         // refusal.
         return real + "/history.db";
       },
       "-wal may be written by other accounts"},
  };
  // Cases run in order, and each one's changes stay in place for the next.
  for (const auto& c : cases) {
    std::string path = c.arrange();
    auto opened = Store::openForWriting(path, {});
    ASSERT_FALSE(opened) << c.name;
    // Only the end of the message is fixed. The path in front of it depends on the case.
    EXPECT_NE(opened.error().message().find(c.error), std::string::npos) << c.name << ": " << opened.error().message();
  }
  // Nothing was made or followed through the links.
  EXPECT_FALSE(std::filesystem::exists(dir.path("other") + "/history.db-wal"));
}

}  // namespace
}  // namespace ostrel::history
