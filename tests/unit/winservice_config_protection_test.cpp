// What the installation does to a configuration folder and file that may have been
// left by an ordinary user beforehand: which it restricts to the service, in which
// order, and what it says about it. The file system is the test's own, so every
// starting point can be laid out exactly.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "winservice/service.h"
#include "winservice_host/config_file.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {
namespace {

using namespace std::chrono_literals;

// Keeps the file system in memory and logs each call that can fail into calls. A call fails when
// its logged string is a key of failures, and it then returns that value as the error. pathKind is
// not logged, so the expected call lists show only mkdir, create, look and restrict.
class FakeConfigFiles : public ConfigFiles {
 public:
  struct Entry {
    PathKind kind = PathKind::directory;
    bool serviceOnly = false;
    std::string content;
  };
  // The parents "/" and "/data" always exist as plain directories, so only the folder and the file
  // change between cases. A path with no entry reads as PathKind::missing.
  std::map<std::string, Entry> entries{{"/", {}}, {"/data", {}}};
  std::vector<std::string> calls;               // "mkdir P", "create P", "look P", "restrict P"
  std::map<std::string, std::string> failures;  // by call
  bool anotherInstallerFirst = false;           // the file appears between the look and the write

  base::Result<PathKind> pathKind(const std::string& path) override {
    auto it = entries.find(path);
    return it == entries.end() ? PathKind::missing : it->second.kind;
  }
  base::Status createDirectory(const std::string& path) override {
    if (auto f = failure("mkdir " + path)) return base::fail(*f);
    entries[path] = {};
    return {};
  }
  // Returns true when it wrote the given content and false when it found a file already there.
  // Either way the new entry is not service-only, so the file ends as the service's only after a
  // later restrictServiceOnly.
  base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content) override {
    if (auto f = failure("create " + path)) return base::fail(*f);
    if (anotherInstallerFirst) {
      entries[path] = {PathKind::other, false, "another installer's"};
      return false;
    }
    entries[path] = {PathKind::other, false, content};
    return true;
  }
  base::Result<bool> isServiceOnly(const std::string& path, PathKind kind) override {
    if (auto f = failure("look " + path)) return base::fail(*f);
    // Checks that the caller passes the kind the entry really has: directory for the folder and
    // other for the file. entries.at throws std::out_of_range for a path that was never laid out,
    // and the test fails on it.
    EXPECT_EQ(entries.at(path).kind, kind) << path;
    return entries.at(path).serviceOnly;
  }
  base::Status restrictServiceOnly(const std::string& path, PathKind kind) override {
    if (auto f = failure("restrict " + path)) return base::fail(*f);
    EXPECT_EQ(entries.at(path).kind, kind) << path;
    entries.at(path).serviceOnly = true;
    return {};
  }
  std::string serviceOnlyAudience() override { return "the service"; }

 private:
  // The call is logged before the lookup, so a failing call still appears in calls, as the failure
  // test's expected lists need.
  std::optional<std::string> failure(const std::string& call) {
    calls.push_back(call);
    auto it = failures.find(call);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
};

const std::string kFolder = "/data/Ostrel";
const std::string kFile = "/data/Ostrel/ostrel.config.json";

// Only has to pass the configuration checks; this file never looks at what gets written.
server::Config validConfig() {
  server::Config config;
  config.addr = "127.0.0.1:8877";
  config.interval = 500ms;
  config.uiPath = "ostrel-app.html";
  config.baselinePath = "ostrel-baseline.json";
  return config;
}

// Each case lays out the entries that exist beforehand and names the folder that counts as the
// service's own. It expects one exact sequence of calls and the exact notices. A notice appears
// only when something that already existed had to be restricted.
TEST(ConfigProtection, RestrictsWhatWasLeftBeforeAndSaysSo) {
  const std::string folderNotice = "Restricted the existing folder /data/Ostrel to the service only";
  const std::string fileNotice =
      "Restricted the existing config /data/Ostrel/ostrel.config.json to the service only; its content is kept";
  struct Case {
    const char* what;
    std::map<std::string, FakeConfigFiles::Entry> before;
    std::string serviceFolder;
    bool anotherInstallerFirst;
    std::vector<std::string> calls;
    std::vector<std::string> notices;
  };
  // The cases show the rules. An existing folder is looked at and restricted only when it is the
  // service folder, and with "/ProgramData/Ostrel" the existing /data/Ostrel gets no look at all.
  // A folder or file made now is restricted without a look. A create that finds another file leads
  // to a look and, if needed, a restrict.
  const std::vector<Case> cases = {
      {"nothing there yet: made and restricted without a word",
       {},
       kFolder,
       false,
       {"mkdir /data/Ostrel", "restrict /data/Ostrel", "create " + kFile, "restrict " + kFile},
       {}},
      {"an ordinary user's folder and file: both taken back, the folder first",
       {{kFolder, {PathKind::directory, false, ""}}, {kFile, {PathKind::other, false, "planted"}}},
       kFolder,
       false,
       {"look /data/Ostrel", "restrict /data/Ostrel", "look " + kFile, "restrict " + kFile},
       {folderNotice, fileNotice}},
      {"a planted file in a folder that is already the service's",
       {{kFolder, {PathKind::directory, true, ""}}, {kFile, {PathKind::other, false, "planted"}}},
       kFolder,
       false,
       {"look /data/Ostrel", "look " + kFile, "restrict " + kFile},
       {fileNotice}},
      {"a second installation: both are the service's already",
       {{kFolder, {PathKind::directory, true, ""}}, {kFile, {PathKind::other, true, "ours"}}},
       kFolder,
       false,
       {"look /data/Ostrel", "look " + kFile},
       {}},
      {"a folder given with -config that is not the service's keeps its access",
       {{kFolder, {PathKind::directory, false, ""}}},
       "/ProgramData/Ostrel",
       false,
       {"create " + kFile, "restrict " + kFile},
       {}},
      {"a folder made now is restricted wherever it is",
       {},
       "/ProgramData/Ostrel",
       false,
       {"mkdir /data/Ostrel", "restrict /data/Ostrel", "create " + kFile, "restrict " + kFile},
       {}},
      {"another installer's file between the look and the write counts as found",
       {{kFolder, {PathKind::directory, true, ""}}},
       kFolder,
       true,
       {"look /data/Ostrel", "create " + kFile, "look " + kFile, "restrict " + kFile},
       {fileNotice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConfigFiles files;
    // These entries are added to the fake's default "/" and "/data"; they don't replace them.
    for (const auto& [path, entry] : c.before) files.entries[path] = entry;
    files.anotherInstallerFirst = c.anotherInstallerFirst;
    // Empty when no file was planted. The content check below is then skipped, because the freshly
    // written JSON is not compared here.
    const std::string planted = c.before.contains(kFile) ? c.before.at(kFile).content : "";

    auto setup = ensureConfig(files, kFile, validConfig(), c.serviceFolder);
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_EQ(files.calls, c.calls);
    EXPECT_EQ(setup->notices, c.notices);
    EXPECT_EQ(setup->folderExisted, c.before.contains(kFolder));
    // A create that returned false counts as a file that existed, just like one laid out
    // beforehand.
    EXPECT_EQ(setup->fileExisted, c.before.contains(kFile) || c.anotherInstallerFirst);
    EXPECT_TRUE(files.entries.at(kFile).serviceOnly) << "the file always ends as the service's";
    // In the race case the other installer's content has to survive; otherwise the planted content
    // does.
    const std::string kept = c.anotherInstallerFirst ? "another installer's" : planted;
    if (!kept.empty()) {
      EXPECT_EQ(files.entries.at(kFile).content, kept) << "what was there keeps its content";
    }
  }
}

// Folder and file both start out not service-only, so the full sequence runs: look and restrict
// the folder, then look and restrict the file. Each case fails one call. The expected list ends at
// that call, so nothing runs after a failure, and the error text comes back exactly as the fake
// produced it.
TEST(ConfigProtection, AFolderThatCannotBeRestrictedStopsTheInstallationBeforeTheFile) {
  struct Case {
    const char* what;
    std::string failingCall;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"the folder is a link",
       "look /data/Ostrel",
       "protect /data/Ostrel: it is a link; refusing to follow it",
       {"look /data/Ostrel"}},
      {"the folder's rights cannot be changed",
       "restrict /data/Ostrel",
       "protect /data/Ostrel: Access is denied.",
       {"look /data/Ostrel", "restrict /data/Ostrel"}},
      {"the file's rights cannot be changed",
       "restrict " + kFile,
       "protect " + kFile + ": Access is denied.",
       {"look /data/Ostrel", "restrict /data/Ostrel", "look " + kFile, "restrict " + kFile}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConfigFiles files;
    files.entries[kFolder] = {PathKind::directory, false, ""};
    files.entries[kFile] = {PathKind::other, false, "planted"};
    files.failures[c.failingCall] = c.error;
    auto setup = ensureConfig(files, kFile, validConfig(), kFolder);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().message(), c.error);
    EXPECT_EQ(files.calls, c.calls);
    // None of these sequences contains a create, so the planted content is untouched even on
    // failure.
    EXPECT_EQ(files.entries.at(kFile).content, "planted");
  }
}

}  // namespace
}  // namespace ostrel::winservice
