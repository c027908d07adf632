// Keeping the service's configuration to root on this system, against the real file
// system: a folder and a file that another account made and left open, and the links
// and special files someone could put in their place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/temp_dir.h"
#include "winservice/service.h"
#include "winservice_host/config_access.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::TempDir;

// The uid and gid that the tests hand files to, as another account.
constexpr uid_t kNobody = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

// Uses lstat, so a link reports on itself. The mode keeps the permission bits plus the setuid,
// setgid and sticky bits.
Owner ownerOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

// Hands the path to nobody with the given mode, as if another account had made it. The test stops
// at once if either call fails.
void leaveOpen(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ConfigAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // chown to root or to nobody needs root, so without it the tests are skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to root and to nobody needs root";
  }
};

TEST_F(ConfigAccess, AnOpenFolderAndFileOfAnotherAccountBecomeRootsAlone) {
  TempDir dir;
  const std::string folder = dir.path("Ostrel");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string file = dir.write("Ostrel/ostrel.config.json", "{\"addr\":\"127.0.0.1:9\"}");
  leaveOpen(folder, 0777);
  leaveOpen(file, 0666);

  // The folder is checked as a directory and the file as PathKind::other, which these tests treat
  // as a regular file.
  for (auto [path, kind] : {std::pair{folder, PathKind::directory}, std::pair{file, PathKind::other}}) {
    SCOPED_TRACE(path);
    auto before = isServiceOnly(path, kind);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_FALSE(*before);
    ASSERT_TRUE(restrictServiceOnly(path, kind));
    auto after = isServiceOnly(path, kind);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(*after);
  }
  // Restricting gives both to root with no group or other bits: 0700 for the folder and 0600 for
  // the file.
  EXPECT_EQ(ownerOf(folder), (Owner{0, 0, 0700}));
  EXPECT_EQ(ownerOf(file), (Owner{0, 0, 0600}));
  // Only ownership and mode change; the content is kept.
  EXPECT_EQ(contents(file), "{\"addr\":\"127.0.0.1:9\"}");

  // Root's own file with a group or other bit is not the service's alone either.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto loosened = isServiceOnly(file, PathKind::other);
  ASSERT_TRUE(loosened) << loosened.error().message();
  EXPECT_FALSE(*loosened);
}

TEST_F(ConfigAccess, ALinkOrASpecialFileInThePlaceIsRefusedAndWhatItNamesIsUntouched) {
  TempDir dir;
  const std::string target = dir.write("elsewhere.txt", "not ours");
  const std::string targetFolder = dir.path("elsewhere");
  ASSERT_TRUE(std::filesystem::create_directory(targetFolder));
  leaveOpen(target, 0644);
  leaveOpen(targetFolder, 0755);
  // Links to the targets, so a restriction that followed them would change nobody's files.
  std::filesystem::create_symlink(target, dir.path("file-link"));
  std::filesystem::create_symlink(targetFolder, dir.path("folder-link"));
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0666), 0);

  struct Case {
    std::string path;
    PathKind kind;
    std::string why;
  };
  // A wrong kind is refused too: the regular file asked for as a directory, and the folder asked
  // for as a file.
  const std::vector<Case> cases = {
      {dir.path("file-link"), PathKind::other, "it is a symbolic link; refusing to follow it"},
      {dir.path("folder-link"), PathKind::directory, "it is a symbolic link; refusing to follow it"},
      {dir.path("fifo"), PathKind::other, "not a regular file"},
      {target, PathKind::directory, "not a directory"},
      {targetFolder, PathKind::other, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto restricted = restrictServiceOnly(c.path, c.kind);
    ASSERT_FALSE(restricted);
    // Both calls refuse with the same message: protect, the path, then the reason.
    EXPECT_EQ(restricted.error().message(), "protect " + c.path + ": " + c.why);
    auto looked = isServiceOnly(c.path, c.kind);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().message(), "protect " + c.path + ": " + c.why);
  }
  // The targets still belong to nobody, with their modes unchanged.
  EXPECT_EQ(ownerOf(target), (Owner{kNobody, kNobody, 0644}));
  EXPECT_EQ(ownerOf(targetFolder), (Owner{kNobody, kNobody, 0755}));
}

TEST_F(ConfigAccess, AnInstallationTakesBackWhatAnotherAccountLeftInTheServicesFolder) {
  TempDir dir;
  const std::string folder = dir.path("Ostrel");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string file = dir.write("Ostrel/ostrel.config.json", "{\"addr\":\"127.0.0.1:9\"}");
  leaveOpen(folder, 0777);
  leaveOpen(file, 0666);
  server::Config config;
  config.addr = "127.0.0.1:8877";
  config.interval = 500ms;
  config.uiPath = "ostrel-app.html";
  config.baselinePath = "ostrel-baseline.json";

  // The folder and file already exist, so ensureConfig restricts both and reports each in its own
  // notice.
  auto setup = ensureConfig(systemConfigFiles(), file, config, folder);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(setup->notices, (std::vector<std::string>{
                                "Restricted the existing folder " + folder + " to root only",
                                "Restricted the existing config " + file + " to root only; its content is kept"}));
  EXPECT_EQ(ownerOf(folder), (Owner{0, 0, 0700}));
  EXPECT_EQ(ownerOf(file), (Owner{0, 0, 0600}));
  // The config passed in does not overwrite the existing file.
  EXPECT_EQ(contents(file), "{\"addr\":\"127.0.0.1:9\"}");

  // Once it is root's, a second installation finds nothing to say.
  auto again = ensureConfig(systemConfigFiles(), file, config, folder);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->notices, std::vector<std::string>{});

  // A link planted as the configuration stops the installation.
  ASSERT_TRUE(std::filesystem::remove(file));
  // The link points to another file in the temporary folder.
  std::filesystem::create_symlink(dir.write("theirs.json", "{}"), file);
  auto linked = ensureConfig(systemConfigFiles(), file, config, folder);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "protect " + file + ": it is a symbolic link; refusing to follow it");
}

}  // namespace
}  // namespace ostrel::winservice
