// The Windows service for real, against Wine's Service Control Manager: installing,
// updating, inspecting and removing the service "Ostrel" with the cross-built
// ostrel-service.exe, and running the engine as that service through the dispatcher.
//
// These checks create and delete a service named "Ostrel", which every program in the
// same Wine prefix would see. They therefore run in a prefix of their own, never the
// shared one: OSTREL_SCM_WINEPREFIX when set, else ~/.wine-ostrel-scm. A lock file
// beside it keeps two test processes (ctest -j) from using the service at once.
//
// Under Wine every process has the interactive group in its token; the console program
// tells that the service manager started it by its parent, services.exe (the MSI's test,
// tests/packages/msi_test.sh, starts it so). The checks here run the dispatcher path
// with ostrel-test-service.exe, the same program with the check answered "not
// interactive" (tests/windows/test_service), which also reads the service manager back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "run_command.h"
#include "support/http_client_posix.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kServiceExe = OSTREL_SERVICE_EXE;
const fs::path kTestServiceExe = kServiceExe.parent_path() / "ostrel-test-service.exe";

std::string scmPrefix() {
  if (const char* p = std::getenv("OSTREL_SCM_WINEPREFIX"); p != nullptr && *p != '\0') return p;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.wine-ostrel-scm";
}

// The path as a Windows program sees it: Wine maps the Linux root to drive Z:.
std::string windowsPath(const fs::path& linuxPath) {
  std::string s = "Z:" + linuxPath.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the program logged, without the date and time the logger puts in front.
std::string logMessage(const std::string& err) {
  std::string line = err.substr(0, err.find('\n'));
  // "2026/08/14 11:17:09 message"
  return line.size() > 20 ? line.substr(20) : line;
}

std::string withoutCarriageReturns(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

class ServiceUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* old = std::getenv("WINEPREFIX")) oldPrefix = old;
    setenv("WINEPREFIX", scmPrefix().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (oldPrefix) {
      setenv("WINEPREFIX", oldPrefix->c_str(), 1);
    } else {
      unsetenv("WINEPREFIX");
    }
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServiceExe)) << kServiceExe << " is missing; build the Windows programs first";
    ASSERT_TRUE(fs::exists(kTestServiceExe)) << kTestServiceExe << " is missing; build the Windows programs first";
    fs::create_directories(fs::path(scmPrefix()).parent_path());
    lockFd_ = ::open((scmPrefix() + ".scm-lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd_, 0);
    ASSERT_EQ(flock(lockFd_, LOCK_EX), 0);
    // Creates the prefix on first use and keeps one wineserver up for the many short runs.
    auto server = runCommand({OSTREL_WINE_RUN, "--server"}, 300s);
    ASSERT_EQ(server.exitCode, 0) << server.err;
    // A service left behind by an interrupted run would change every answer below.
    removeService();

    dir_ = fs::temp_directory_path() / ("ostrel scm " + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    removeService();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  void removeService() {
    auto status = service({"status"});
    if (status.exitCode != 0) return;
    if (status.out != "stopped\n") service({"stop"}, 60s);
    auto removed = service({"uninstall"}, 60s);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
  }

  static CommandResult runExe(const fs::path& exe, const std::vector<std::string>& args,
                              std::chrono::seconds limit = 120s) {
    std::vector<std::string> argv = {OSTREL_WINE_RUN, exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = runCommand(argv, limit);
    // Standard output and error are in text mode on Windows: each line ends in CR LF.
    result.out = withoutCarriageReturns(result.out);
    result.err = withoutCarriageReturns(result.err);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut) << ::testing::PrintToString(args);
    return result;
  }
  // `ostrel-service.exe service …`
  static CommandResult service(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), "service");
    return runExe(kServiceExe, args, limit);
  }
  static CommandResult testService(const std::vector<std::string>& args) { return runExe(kTestServiceExe, args); }

  // The stored entry's line "name: value", from ostrel-test-service scm-config.
  static std::string storedEntry(const std::string& name) {
    auto config = testService({"scm-config"});
    EXPECT_EQ(config.exitCode, 0) << config.err;
    std::istringstream lines(config.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    }
    ADD_FAILURE() << "no " << name << " in " << config.out;
    return "";
  }

  // Polls `service status` until it prints `state`; the states seen on the way.
  static std::vector<std::string> waitForState(const std::string& state, std::chrono::seconds limit) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = service({"status"});
      std::string now = status.exitCode == 0 ? status.out.substr(0, status.out.find('\n')) : "(failed)";
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      if (now == state) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  fs::path programData() const { return fs::path(scmPrefix()) / "drive_c" / "ProgramData" / "Ostrel"; }

  fs::path dir_;
  int lockFd_ = -1;
  static std::optional<std::string> oldPrefix;
};
std::optional<std::string> ServiceUnderWine::oldPrefix;

// A Windows path inside a JSON string: each backslash doubled.
std::string jsonPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(ServiceUnderWine, InstallStatusReinstallAndUninstall) {
  // Nothing there yet: the system's message for a missing service, status 1.
  auto missing = service({"status"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  const std::string notInstalled = logMessage(missing.err);
  EXPECT_NE(notInstalled.find("does not exist"), std::string::npos) << missing.err;

  const fs::path configFile = dir_ / "ostrel.config.json";
  const std::string configPath = windowsPath(configFile);
  auto installed = service(
      {"install", "-config", configPath, "-addr", "127.0.0.1:18877", "-interval", "2s", "-token", "fixed-token"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, "Ostrel service installed with config " + configPath + "\n");

  // The first configuration file, with the service's defaults for the page (beside
  // the program) and the baseline (under the program data folder).
  const std::string firstFile =
      "{\n"
      "  \"actionToken\": \"fixed-token\",\n"
      "  \"addr\": \"127.0.0.1:18877\",\n"
      "  \"baselinePath\": \"C:\\\\ProgramData\\\\Ostrel\\\\ostrel-baseline.json\",\n"
      "  \"interval\": \"2s\",\n"
      "  \"uiPath\": \"" +
      jsonPath(windowsPath(kServiceExe.parent_path()) + "\\ostrel-app.html") +
      "\"\n"
      "}";
  EXPECT_EQ(readAll(configFile), firstFile);

  // The entry as created: arguments quoted only where needed (the folder has a blank).
  const std::string program = windowsPath(kServiceExe);
  EXPECT_EQ(storedEntry("command line"), program + " service run -config \"" + configPath + "\"");
  EXPECT_EQ(storedEntry("display name"), "Ostrel Local Network Audit");
  EXPECT_EQ(storedEntry("description"), "Runs the Ostrel local network audit service on loopback.");
  EXPECT_EQ(storedEntry("service type"), "16");
  EXPECT_EQ(storedEntry("start type"), "2");
  EXPECT_EQ(storedEntry("error control"), "0");

  auto status = service({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "stopped\n");

  // Again, with other values: the file stays as the first installation wrote it, the
  // entry is updated to the always-quoted command line. Wine cannot show that the file
  // is the service's already (see below), so it is restricted again, and said so.
  auto again = service({"install", "-config", configPath, "-addr", "127.0.0.1:9999"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Restricted the existing config " + configPath +
                           " to SYSTEM and Administrators only; its content is kept\n"
                           "Ostrel service installed with config " +
                           configPath + "\n");
  EXPECT_EQ(readAll(configFile), firstFile);
  EXPECT_EQ(storedEntry("command line"), "\"" + program + "\" service run -config \"" + configPath + "\"");
  EXPECT_EQ(storedEntry("display name"), "Ostrel Local Network Audit");
  EXPECT_EQ(storedEntry("start type"), "2");

  auto removed = service({"uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  auto gone = service({"status"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(logMessage(gone.err), notInstalled);
  auto removedAgain = service({"uninstall"});
  EXPECT_EQ(removedAgain.exitCode, 1);
  EXPECT_EQ(logMessage(removedAgain.err), notInstalled);
}

TEST_F(ServiceUnderWine, InstallWritesTheDefaultFileAndRefusesAnInvalidAddress) {
  // Off loopback: the validation message, and neither file nor service.
  const fs::path refusedFile = dir_ / "refused" / "ostrel.config.json";
  auto refused = service({"install", "-config", windowsPath(refusedFile), "-addr", "0.0.0.0:8877"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(logMessage(refused.err), "listen address \"0.0.0.0:8877\" is not loopback");
  EXPECT_FALSE(fs::exists(dir_ / "refused"));
  EXPECT_EQ(service({"status"}).exitCode, 1) << "a service was created for a refused configuration";

  // Without -config: the file under the program data folder of the prefix.
  std::error_code ec;
  fs::remove_all(programData(), ec);
  auto installed = service({"install"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, "Ostrel service installed with config C:\\ProgramData\\Ostrel\\ostrel.config.json\n");
  const fs::path file = programData() / "ostrel.config.json";
  EXPECT_EQ(readAll(file),
            "{\n"
            "  \"addr\": \"127.0.0.1:8877\",\n"
            "  \"baselinePath\": \"C:\\\\ProgramData\\\\Ostrel\\\\ostrel-baseline.json\",\n"
            "  \"interval\": \"500ms\",\n"
            "  \"uiPath\": \"" +
                jsonPath(windowsPath(kServiceExe.parent_path()) + "\\ostrel-app.html") +
                "\"\n"
                "}");
  EXPECT_EQ(storedEntry("command line"),
            windowsPath(kServiceExe) + " service run -config C:\\ProgramData\\Ostrel\\ostrel.config.json");
  // What reaches the Linux side of the access list is the file mode Wine derives from
  // it: the owner and, for the Administrators entry (a group of Wine's token), the
  // Unix group; other users get nothing.
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07, 0u) << std::oct << (info.st_mode & 07777);
  fs::remove_all(programData(), ec);
}

TEST_F(ServiceUnderWine, InstallTakesBackAFolderAndFileLeftInProgramDataAndRefusesALinkThere) {
  // As an account without rights could leave them: a folder and a file that everybody
  // may change, the file with settings of its own choosing.
  std::error_code ec;
  fs::remove_all(programData(), ec);
  fs::create_directories(programData());
  const fs::path file = programData() / "ostrel.config.json";
  const std::string planted = R"({"addr": "127.0.0.1:18879", "actionToken": "chosen-by-someone-else"})";
  {
    std::ofstream out(file, std::ios::binary);
    out << planted;
  }
  fs::permissions(programData(), fs::perms::all);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);

  const std::string folderNotice =
      "Restricted the existing folder C:\\ProgramData\\Ostrel to SYSTEM and Administrators only\n";
  const std::string fileNotice =
      "Restricted the existing config C:\\ProgramData\\Ostrel\\ostrel.config.json to SYSTEM and Administrators "
      "only; its content is kept\n";
  const std::string installedLine =
      "Ostrel service installed with config C:\\ProgramData\\Ostrel\\ostrel.config.json\n";
  auto installed = service({"install"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, folderNotice + fileNotice + installedLine);
  EXPECT_EQ(readAll(file), planted) << "the content is the owner's to judge, not the installer's";
  // The list reaches the Linux side as the mode Wine derives from it: nothing for
  // others, on the folder and on the file.
  for (const fs::path& p : {programData(), file}) {
    struct stat info {};
    ASSERT_EQ(stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07, 0u) << p << " " << std::oct << (info.st_mode & 07777);
  }

  // Wine keeps neither the protection nor the owner (it reads a list back from the
  // mode, owned by its own user), so a second installation cannot see that both are
  // the service's already and restricts them again, saying so. On Windows it says
  // nothing the second time.
  auto again = service({"install"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, folderNotice + fileNotice + installedLine);
  ASSERT_EQ(service({"uninstall"}).exitCode, 0);

  // A link in the folder's place would hand the rights, and the file, to wherever it
  // points: the installation stops there and touches neither.
  fs::remove_all(programData(), ec);
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_directory_symlink(elsewhere, programData());
  auto linked = service({"install"});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(logMessage(linked.err),
            "protect C:\\ProgramData\\Ostrel: it is a link to another place; refusing to follow it");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms::all);
  EXPECT_EQ(service({"status"}).exitCode, 1) << "a service was created over a refused configuration";
  fs::remove(programData(), ec);
}

std::optional<HttpReply> health(int port) {
  try {
    return httpRequest(port, "GET", "/api/health");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST_F(ServiceUnderWine, TheDispatcherRunsTheEngineUntilStopped) {
  const int port = freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string configPath = windowsPath(dir_ / "ostrel.config.json");
  auto installed = testService({"service", "install", "-config", configPath, "-addr", addr, "-interval", "250ms"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;

  auto started = service({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(started.out, "");
  auto states = waitForState("running", 60s);
  ASSERT_EQ(states.back(), "running") << ::testing::PrintToString(states);

  // The engine behind the service answers on loopback, from the Linux side.
  std::optional<HttpReply> reply;
  for (int i = 0; i < 600 && !(reply = health(port)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reply.has_value()) << "no answer on " << addr;
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("\"addr\":\"" + addr + "\""), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("\"interval\":\"250ms\""), std::string::npos) << reply->body;
  // With no page named, the service serves the dashboard the build wrote beside the program.
  auto page = httpRequest(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html lang=\"en\" data-host=\"engine\">"), std::string::npos) << page.body.substr(0, 300);

  auto status = service({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "running\n");
  auto asked = testService({"scm-interrogate"});
  EXPECT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(asked.out, "running\n");

  // A connection that sends nothing keeps the engine's graceful shutdown busy for a few
  // seconds, long enough to watch the service report stop-pending on its way.
  HttpConnection silent(port);
  CommandResult stopped;
  std::thread stopper([&] { stopped = service({"stop"}, 120s); });
  states = waitForState("stopped", 60s);
  stopper.join();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_NE(std::find(states.begin(), states.end(), "stop-pending"), states.end()) << ::testing::PrintToString(states);
  EXPECT_EQ(states.back(), "stopped") << ::testing::PrintToString(states);
  EXPECT_EQ(testService({"scm-exit-codes"}).out, "0 0\n");
  EXPECT_FALSE(health(port).has_value()) << "the engine still answers after the service stopped";

  auto removed = service({"uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(service({"status"}).exitCode, 1);
}

TEST_F(ServiceUnderWine, AServiceWhoseEngineCannotStartStopsWithExitCodeOne) {
  // An existing file wins over the installer's values, so a configuration the engine
  // refuses reaches the service as it would if edited by hand.
  const fs::path configFile = dir_ / "ostrel.config.json";
  {
    std::ofstream out(configFile);
    out << R"({"addr": "0.0.0.0:8877"})";
  }
  auto installed = testService({"service", "install", "-config", windowsPath(configFile)});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  auto started = service({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  auto states = waitForState("stopped", 60s);
  ASSERT_EQ(states.back(), "stopped") << ::testing::PrintToString(states);
  // ERROR_SERVICE_SPECIFIC_ERROR and the service's own code 1.
  auto codes = testService({"scm-exit-codes"});
  EXPECT_EQ(codes.exitCode, 0) << codes.err;
  EXPECT_EQ(codes.out, "1066 1\n");
}

}  // namespace
}  // namespace ostrel::testing
