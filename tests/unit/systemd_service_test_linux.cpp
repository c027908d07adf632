// The service on systemd: install, status, start, stop and uninstall against a
// stand-in systemctl first on the search path (the exact arguments, and what comes of
// its answers), the unit file checked by systemd-analyze, and the real systemctl of a
// machine where systemd is not running.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "support/child_posix.h"
#include "support/sockets_posix.h"
#include "support/stand_ins_posix.h"
#include "temp_dir.h"
#include "winservice/service.h"
#include "winservice/systemd.h"

namespace ostrel::winservice {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Step = ostrel::testing::StandIns::Step;

const Step kLoaded{"LoadState=loaded\n", "", 0, false};
const Step kNotFound{"LoadState=not-found\n", "", 0, false};
// The answer to an ActiveState query, so active("failed") prints "ActiveState=failed\n" and exits
// 0.
Step active(const std::string& state) { return Step{"ActiveState=" + state + "\n", "", 0, false}; }

const Args kShowLoad{"show", "--property=LoadState", "ostrel.service"};
const Args kShowActive{"show", "--property=ActiveState", "ostrel.service"};

// Where the program lies on the search path, if it is there.
std::optional<std::string> onSearchPath(const std::string& program) {
  // The shell's command -v prints the resolved path followed by a newline, and exits non-zero when
  // the program is not found.
  auto found = ostrel::testing::runProgram({"/bin/sh", "-c", "command -v " + program});
  // A non-zero exit means the program is absent, whatever the shell printed.
  if (found.status != 0) return std::nullopt;
  while (!found.out.empty() && found.out.back() == '\n') found.out.pop_back();
  // Only trailing newlines are stripped, so a path such as "/usr/bin/systemctl\n" comes back as
  // "/usr/bin/systemctl".
  return found.out;
}

class SystemdService : public ::testing::Test {
 protected:
  void SetUp() override {
    // If PATH was unset, oldPath_ stays empty and TearDown sets PATH to the empty string.
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    setenv("PATH", tools_.searchPath().c_str(), 1);
    // The booted marker must exist for the manager to treat systemd as running; the test without
    // systemd removes this folder to show the other case.
    fs::create_directories(dir_.path("run/systemd/system"));
    layout_.unitPath = dir_.path("ostrel.service");
    layout_.bootedMarker = dir_.path("run/systemd/system");
    layout_.dataFolder = "/var/lib/ostrel";
    // Never the machine's own: the package may be installed while this runs.
    layout_.packageUnitPath = dir_.path("lib/ostrel.service");
    // The manager is built only after every layout path has been set.
    scm_ = systemdServiceManager(layout_);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // An unreadable or missing unit yields "", so later find checks fail with a message instead of
  // dereferencing an empty result.
  std::string unit() const {
    auto text = base::readFile(layout_.unitPath);
    return text ? *text : "";
  }

  ostrel::testing::StandIns tools_;
  ostrel::testing::TempDir dir_;
  SystemdLayout layout_;
  std::unique_ptr<ServiceManager> scm_;
  std::string oldPath_;
};

// Install queries the load state, reloads the daemon, and then enables and starts the unit in one
// call.
TEST_F(SystemdService, InstallWritesTheUnitThenEnablesAndStartsIt) {
  tools_.script("systemctl", {kNotFound});
  auto installed = install(*scm_, "/usr/bin/ostrel-service", "/etc/ostrel/ostrel.config.json");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(tools_.calls("systemctl"),
            (std::vector<Args>{kShowLoad, {"daemon-reload"}, {"enable", "--now", "ostrel.service"}}));
  // The newlines on both sides make this match a whole line; both the program and the config path
  // appear in double quotes.
  EXPECT_NE(
      unit().find("\nExecStart=\"/usr/bin/ostrel-service\" service run -config \"/etc/ostrel/ostrel.config.json\"\n"),
      std::string::npos)
      << unit();
  // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, so only plain
  // rw-r--r-- passes.
  struct stat info {};
  ASSERT_EQ(stat(layout_.unitPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // No file ending in ".new" may be left beside the unit after install.
  EXPECT_FALSE(fs::exists(layout_.unitPath + ".new"));

  // Again over the installed unit: brought up to date the same way.
  tools_.reset();
  // The unit is now reported as loaded, yet the expected calls are the same three, so install does
  // not branch on the load state.
  tools_.script("systemctl", {kLoaded});
  ASSERT_TRUE(install(*scm_, "/opt/ostrel/ostrel-service", "/etc/ostrel/ostrel.config.json"));
  EXPECT_EQ(tools_.calls("systemctl"),
            (std::vector<Args>{kShowLoad, {"daemon-reload"}, {"enable", "--now", "ostrel.service"}}));
  EXPECT_NE(unit().find("ExecStart=\"/opt/ostrel/ostrel-service\""), std::string::npos);
}

TEST_F(SystemdService, ControlCommandsDriveSystemctl) {
  // Status makes two queries; "activating" becomes "start-pending".
  tools_.script("systemctl", {kLoaded, active("activating")});
  auto state = status(*scm_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, "start-pending");
  EXPECT_EQ(tools_.calls("systemctl"), (std::vector<Args>{kShowLoad, kShowActive}));

  tools_.reset();
  tools_.script("systemctl", {kLoaded});
  ASSERT_TRUE(start(*scm_));
  EXPECT_EQ(tools_.calls("systemctl"), (std::vector<Args>{kShowLoad, {"start", "ostrel.service"}}));

  // Stop asks without waiting for the job, then watches the state.
  tools_.reset();
  // Stop first sees "active", sends the stop, which prints nothing, and then polls ActiveState
  // until "inactive"; here that takes two polls, one of them still "deactivating".
  tools_.script("systemctl",
                {kLoaded, active("active"), {"", "", 0, false}, active("deactivating"), active("inactive")});
  ASSERT_TRUE(stop(*scm_));
  EXPECT_EQ(
      tools_.calls("systemctl"),
      (std::vector<Args>{kShowLoad, kShowActive, {"stop", "--no-block", "ostrel.service"}, kShowActive, kShowActive}));

  tools_.reset();
  tools_.script("systemctl", {kLoaded, active("reloading")});
  // "reloading" counts as running for inspect as well.
  auto info = inspect(*scm_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->installed);
  EXPECT_EQ(info->state, "running");

  // Uninstall stops a running service, disables it and removes the unit.
  ASSERT_TRUE(base::writeNewFile(layout_.unitPath, "[Unit]\n", base::NewFileAccess::everyoneReads));
  tools_.reset();
  // With ActiveState "failed", the expected calls hold no stop, only disable and daemon-reload.
  tools_.script("systemctl", {kLoaded, active("failed")});
  ASSERT_TRUE(uninstall(*scm_));
  EXPECT_EQ(tools_.calls("systemctl"),
            (std::vector<Args>{kShowLoad, kShowActive, {"disable", "ostrel.service"}, {"daemon-reload"}}));
  // The unit file written just above must be gone.
  EXPECT_FALSE(fs::exists(layout_.unitPath));
}

TEST_F(SystemdService, MissingUnitAndSystemctlFailuresAreReportedWithItsWords) {
  // One not-found answer is scripted for status and one for inspect.
  tools_.script("systemctl", {kNotFound, kNotFound});
  auto state = status(*scm_);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(),
            "Ostrel service (systemd unit ostrel.service) is not installed: systemd has no such unit");
  auto info = inspect(*scm_);
  ASSERT_FALSE(info);
  // Inspect reports the same case as the errServiceNotInstalled error rather than as text.
  EXPECT_TRUE(info.error().is(errServiceNotInstalled()));

  tools_.reset();
  // The failing call's standard error runs over two lines.
  tools_.script(
      "systemctl",
      {kLoaded,
       {"", "Failed to start ostrel.service: Unit ostrel.service has a bad unit file setting.\nSee system logs.\n", 1,
        false}});
  auto started = start(*scm_);
  ASSERT_FALSE(started);
  // The message prefixes the command, joins the standard error lines with a space, drops the final
  // newline, and appends the exit status.
  EXPECT_EQ(started.error().message(),
            "systemctl start ostrel.service: Failed to start ostrel.service: Unit ostrel.service has a bad unit file "
            "setting. See system logs. (exit status 1)");

  tools_.reset();
  // The load query and daemon-reload succeed; enable --now then fails with status 4, and install
  // reports that call.
  tools_.script("systemctl", {kNotFound, {"", "", 0, false}, {"", "Access denied\n", 4, false}});
  auto installed = install(*scm_, "/usr/bin/ostrel-service", "/etc/ostrel/ostrel.config.json");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "systemctl enable --now ostrel.service: Access denied (exit status 4)");

  // With no systemctl on PATH, status fails before running anything; TearDown restores PATH.
  setenv("PATH", "/nonexistent", 1);
  auto nothing = status(*scm_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "systemctl is not on the search path; is systemd installed?");
}

TEST_F(SystemdService, WithoutSystemdNothingIsChangedAndTheServiceIsNotInstalled) {
  // Removing the booted marker makes systemd look absent.
  fs::remove_all(dir_.path("run"));
  const std::string why = "systemd is not running on this system (" + layout_.bootedMarker + " is missing)";
  auto possible = scm_->available();
  ASSERT_FALSE(possible);
  EXPECT_EQ(possible.error().message(), "cannot install the Ostrel service: " + why);
  auto installed = install(*scm_, "/usr/bin/ostrel-service", "/etc/ostrel/ostrel.config.json");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "cannot install the Ostrel service: " + why);
  // A failed install writes no unit.
  EXPECT_FALSE(fs::exists(layout_.unitPath));
  // Start, stop and uninstall each fail with the same not-installed reason.
  for (auto status : {start(*scm_), stop(*scm_), uninstall(*scm_)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Ostrel service (systemd unit ostrel.service) is not installed: " + why);
  }
  auto info = inspect(*scm_);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(errServiceNotInstalled())) << "the desktop program runs an engine of its own";
  // systemctl is never run when systemd is absent.
  EXPECT_TRUE(tools_.calls("systemctl").empty());
}

// The package's unit makes the service the package manager's: install and uninstall
// refuse before they touch anything, while start, stop and status drive it as ever.
TEST_F(SystemdService, ThePackagesUnitLeavesInstallAndUninstallToThePackageManager) {
  fs::create_directories(dir_.path("lib"));
  // The package's unit only needs to exist; its content is a bare section header.
  ASSERT_TRUE(base::writeNewFile(layout_.packageUnitPath, "[Unit]\n", base::NewFileAccess::everyoneReads));
  // An empty script, so any systemctl call would appear in the recorded calls; none is expected.
  tools_.script("systemctl", {});
  auto installed = install(*scm_, "/usr/bin/ostrel-service", "/var/lib/ostrel/ostrel.config.json");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "cannot install the Ostrel service: the package ostrel installed it already (" + layout_.packageUnitPath +
                "); the package manager updates it (apt install ostrel)");
  auto removed = uninstall(*scm_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "cannot uninstall the Ostrel service: the package ostrel installed it (" +
                                           layout_.packageUnitPath +
                                           "); remove it with the package manager (apt remove ostrel)");
  EXPECT_TRUE(tools_.calls("systemctl").empty());
  // The refused install wrote no unit of its own.
  EXPECT_FALSE(fs::exists(layout_.unitPath));

  tools_.reset();
  // Start sees the unit loaded and succeeds silently; status then runs its own two queries.
  tools_.script("systemctl", {kLoaded, {"", "", 0, false}, kLoaded, active("active")});
  EXPECT_TRUE(start(*scm_));
  auto state = status(*scm_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, "running");
  EXPECT_EQ(tools_.calls("systemctl"),
            (std::vector<Args>{kShowLoad, {"start", "ostrel.service"}, kShowLoad, kShowActive}));
}

// The real systemctl, asked on a machine where systemd is not PID 1 (as here), says so.
TEST_F(SystemdService, RealSystemctlWithoutSystemdAnswersClearly) {
  // The real PATH, so that the real systemctl is found.
  setenv("PATH", oldPath_.c_str(), 1);
  if (!onSearchPath("systemctl")) GTEST_SKIP() << "systemctl is not installed";
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
  auto state = status(*scm_);
  ASSERT_FALSE(state);
  // rfind with position 0 tests whether the message starts with the failed load query and its
  // arguments.
  EXPECT_EQ(state.error().message().rfind("systemctl show --property=LoadState ostrel.service: ", 0), 0u)
      << state.error().message();
  EXPECT_NE(state.error().message().find("System has not been booted with systemd"), std::string::npos)
      << state.error().message();
}

// systemd-analyze verify checks the generated unit text, including the quoting of awkward paths.
TEST(SystemdUnitFile, PassesSystemdAnalyzeVerify) {
  auto analyze = onSearchPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  ostrel::testing::TempDir dir;
  // The program must exist for the check; the paths hold what needs quoting.
  const std::string program = ostrel::testing::selfExePath();
  for (const auto& [config, data] :
       {std::pair<std::string, std::string>{"/etc/ostrel/ostrel.config.json", "/var/lib/ostrel"},
        {"/srv/my data/100% $HOME/ostrel.config.json", "/srv/my data/100% $HOME"}}) {
    auto text = systemdUnitText(program, config, data);
    ASSERT_TRUE(text) << text.error().message();
    const std::string path = dir.write("ostrel.service", *text);
    auto verified = ostrel::testing::runProgram({*analyze, "verify", path});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // An empty standard error means that verify printed no warning either.
    EXPECT_EQ(verified.err, "") << "no warning either:\n" << *text;
    // The file is removed before the next pass writes one of the same name.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace ostrel::winservice
