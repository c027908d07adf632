// The POSIX side of saving the baseline: permission bits, a write that the system
// refuses half-way, and programs outside the engine reading the file meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "exposure/baseline.h"
#include "unit/baseline_fixture.h"
#include "unit/temp_dir.h"

namespace ostrel::exposure {
namespace {

using testing::folderNames;
using testing::numberedSnapshot;
using testing::serverWithBaseline;
using testing::TempDir;

// Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits. EXPECT is used because gtest allows ASSERT only in functions that return void.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(BaselinePosix, PermissionBits) {
  TempDir dir;
  // The umask applies to the whole process, so the previous value is kept and restored afterwards.
  mode_t previous = ::umask(022);
  auto s = serverWithBaseline(dir.path("made/ostrel-baseline.json"));
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(1)));
  // Under umask 022 the folder made on the way to the file gets 0755 and the file gets 0644.
  EXPECT_EQ(modeOf(dir.path("made")), 0755u);
  EXPECT_EQ(modeOf(dir.path("made/ostrel-baseline.json")), 0644u);
  // The file's bits are set outright, whatever the umask says.
  ::umask(077);
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(2)));
  ::umask(previous);
  EXPECT_EQ(modeOf(dir.path("made/ostrel-baseline.json")), 0644u);
}

// The 64-byte file size limit is far smaller than a 30-socket snapshot. SIGXFSZ is ignored so that
// an oversized write returns an error instead of ending the test process.
TEST(BaselinePosix, AWriteRefusedHalfWayLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.path("ostrel-baseline.json");
  auto s = serverWithBaseline(path);
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(1)));
  std::string old = *base::readFile(path);

  // A file size limit makes the system refuse the write after its first bytes.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal handler are restored straight after the one save, so later steps run
  // unconstrained.
  auto saved = s->baseline().write(numberedSnapshot(30));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(saved);
  // The error names a temporary file beside the target, starting with ".ostrel-baseline-". This
  // shows the save writes there first and then moves it into place.
  EXPECT_EQ(saved.error().message().rfind("write " + dir.path(".ostrel-baseline-"), 0), 0u) << saved.error().message();
  EXPECT_NE(saved.error().message().find("File too large"), std::string::npos) << saved.error().message();
  EXPECT_EQ(*base::readFile(path), old);
  // Only the baseline is left in the folder, so the failed save also removed its temporary file.
  EXPECT_EQ(folderNames(dir.path("")), std::vector<std::string>{"ostrel-baseline.json"});
}

// After a successful replacement the source name is gone and only the target remains.
TEST(BaselinePosix, ReplaceFileMovesOverTheTargetInOneStep) {
  TempDir dir;
  std::string target = dir.write("target", "old");
  std::string source = dir.write("source", "new");
  ASSERT_TRUE(replaceBaselineFile(source, target));
  EXPECT_EQ(*base::readFile(target), "new");
  EXPECT_EQ(folderNames(dir.path("")), std::vector<std::string>{"target"});

  auto missing = replaceBaselineFile(dir.path("gone"), target);
  ASSERT_FALSE(missing);
  // For a missing source the failure comes from syncing the source, before any move, so the target
  // keeps "new".
  EXPECT_EQ(missing.error().message(), "replace baseline: sync " + dir.path("gone") + ": No such file or directory");
  EXPECT_EQ(*base::readFile(target), "new");
}

// This reader goes straight to the file, bypassing the server. Each read must decode, and its host
// name must match its socket count.
TEST(BaselinePosix, OutsideReadersNeverSeeAPartialFile) {
  // Another program reads the file without the engine's lock: the one-step
  // replacement alone must keep it whole.
  TempDir dir;
  std::string path = dir.path("ostrel-baseline.json");
  auto s = serverWithBaseline(path);
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(1)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = base::readFile(path);
      auto snap = text ? decodeBaseline(*text) : base::Result<core::Snapshot>(std::unexpected(text.error()));
      // numberedSnapshot names the host after its socket count, so a cut or mixed file fails
      // either to decode or to match.
      if (!snap || snap->hostname != "host-" + std::to_string(snap->sockets.size())) ++bad;
      ++reads;
    }
  });
  // The sizes 1 + (i*7)%200 change on every save (1, 8, 15, …), so a half-replaced file would not
  // look like any whole one.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->baseline().write(numberedSnapshot(1 + (i * 7) % 200)));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // At least one read must have happened, or the zero-bad result would prove nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace ostrel::exposure
