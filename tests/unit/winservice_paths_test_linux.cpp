// Where a service installation keeps its files on Linux, and who may read the
// configuration file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "support/sockets_posix.h"
#include "unit/temp_dir.h"
#include "winservice/paths.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {
namespace {

using namespace std::chrono_literals;

// Sets or clears an environment value for the scope, then puts the old one back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before anything is set, so the destructor can put it back; when the
    // name was unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    // A nullopt value unsets the name rather than setting it to an empty string, so the tests can
    // tell an empty value from an absent one.
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultConfig, LaysTheFilesUnderTheProgramDataFolderAndThePageBesideTheProgram) {
  const std::string programDir = parentDir(ostrel::testing::selfExePath());
  struct Case {
    std::optional<std::string> programData;
    std::string folder;
  };
  // A trailing slash gives the same folder as none ("/srv/data/" still gives "/srv/data/ostrel"),
  // and an empty value falls back to /var/lib/ostrel just as an unset one does.
  for (const auto& c : {Case{"/srv/data", "/srv/data/ostrel"}, Case{"/srv/data/", "/srv/data/ostrel"},
                        Case{"", "/var/lib/ostrel"}, Case{std::nullopt, "/var/lib/ostrel"}}) {
    SCOPED_TRACE(c.programData.value_or("(unset)"));
    ScopedEnv env("ProgramData", c.programData);
    auto [path, config] = defaultConfig();
    EXPECT_EQ(path, c.folder + "/ostrel.config.json");
    EXPECT_EQ(config.addr, "127.0.0.1:8877");
    EXPECT_EQ(config.interval, 500ms);
    EXPECT_EQ(config.intervalText, "");
    // The page is looked for beside the running executable, not under the data folder, so it
    // follows programDir and not c.folder.
    EXPECT_EQ(config.uiPath, programDir + "/ostrel-app.html");
    EXPECT_EQ(config.baselinePath, c.folder + "/ostrel-baseline.json");
    EXPECT_EQ(config.actionToken, "");
  }
}

TEST(ParentDir, KeepsTheRootAndDropsRepeatedSeparators) {
  // Repeated separators are treated as one ("a//b" gives "a"), a path with no separator gives ".",
  // and a file at the root keeps "/" as its parent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/ostrel-service", "/usr/bin"},
      {"/ostrel-service", "/"},
      {"//x", "/"},
      {"a//b", "a"},
      {"ostrel-service", "."},
      {"", "."},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(parentDir(path), dir) << path;
}

TEST(EnsureConfig, MakesTheFileReadableByItsOwnerOnlyWhateverTheUmask) {
  server::Config config;
  config.addr = "127.0.0.1:8877";
  config.interval = 500ms;
  config.uiPath = "ostrel-app.html";
  config.baselinePath = "ostrel-baseline.json";
  config.actionToken = "secret";
  // The masks range from none to one hiding everything from group and others, and each must still
  // end at 0600.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ostrel::testing::TempDir dir;
    // Nothing here creates the Ostrel folder, so ensureConfig is handed a path whose parent does
    // not exist yet.
    const std::string path = dir.path("Ostrel/ostrel.config.json");
    // The mask is put back before any assertion, so a failing check cannot return early and leave
    // the test mask on the process.
    const mode_t old = umask(mask);
    auto ensured = ensureConfig(path, config);
    umask(old);
    ASSERT_TRUE(ensured) << ensured.error().message();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits as well, so any of them being set
    // also fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

}  // namespace
}  // namespace ostrel::winservice
