// `ostrel-service service …` on a Linux machine where systemd is not running (a
// container, this build machine): the commands that need the service say so and fail,
// installing leaves nothing behind, and `service run` typed at a terminal runs the
// engine with the service's settings. Against systemd itself see
// tests/unit/systemd_service_test_linux.cpp.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_posix.h"
#include "support/http_client_posix.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::httpRequest;
using ostrel::testing::RunningProgram;
using ostrel::testing::runProgram;

// A program data folder of the test's own, so nothing is looked for or written under
// /var/lib.
class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::is_directory("/run/systemd/system")) {
      GTEST_SKIP() << "systemd runs on this machine: these commands would change its real service";
    }
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-service-cmd-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "ProgramData");
    setenv("ProgramData", (dir_ / "ProgramData").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ProgramData");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string programData() const { return (dir_ / "ProgramData").string(); }
  bool programDataEmpty() const { return std::filesystem::is_empty(dir_ / "ProgramData"); }

  std::filesystem::path dir_;
};

TEST_F(ServiceCommand, ControlCommandsReportTheServiceAsNotInstalled) {
  for (const char* sub : {"status", "start", "stop", "uninstall"}) {
    SCOPED_TRACE(sub);
    auto run = runProgram({OSTREL_SERVICE_BIN, "service", sub});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Ostrel service (systemd unit ostrel.service) is not installed: systemd is not running "
                           "on this system"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one log line";
  }
}

TEST_F(ServiceCommand, InstallRefusesWithoutWritingAnything) {
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{}, {"-config", (dir_ / "x/ostrel.config.json").string()}}) {
    std::vector<std::string> argv = {OSTREL_SERVICE_BIN, "service", "install"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto run = runProgram(argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot install the Ostrel service: systemd is not running on this system"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(programDataEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  }
  // A usage error is still a usage error.
  EXPECT_EQ(runProgram({OSTREL_SERVICE_BIN, "service", "install", "-bogus"}).status, 2);
}

TEST_F(ServiceCommand, RunWithoutItsConfigurationFileFails) {
  auto run = runProgram({OSTREL_SERVICE_BIN, "service", "run"});
  EXPECT_EQ(run.status, 1);
  const std::string defaultPath = programData() + "/ostrel/ostrel.config.json";
  EXPECT_NE(run.err.find(" read config: open " + defaultPath + ": No such file or directory"), std::string::npos)
      << run.err;
}

TEST_F(ServiceCommand, RunFromATerminalServesTheEngineUntilInterrupted) {
  const int port = ostrel::testing::freeLoopbackPort();
  const auto config = dir_ / "ostrel.config.json";
  {
    std::ofstream out(config);
    out << R"({"addr": "127.0.0.1:)" << port << R"(", "interval": "250ms"})";
  }
  RunningProgram engine({OSTREL_SERVICE_BIN, "service", "run", "-config", config.string()});
  int status = 0;
  std::string body;
  for (int i = 0; i < 200 && status == 0; ++i) {
    try {
      auto reply = httpRequest(port, "GET", "/api/health");
      status = reply.status;
      body = reply.body;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(status, 200) << engine.stderrText();
  // The file's values over the service's defaults: its interval, and the baseline
  // under the program data folder rather than in the working directory.
  auto health = boost::json::parse(body).as_object();
  EXPECT_EQ(health.at("config").at("interval").as_string(), "250ms");
  EXPECT_NE(body.find(programData() + "/ostrel/ostrel-baseline.json"), std::string::npos) << body;
  EXPECT_EQ(engine.signalAndWait(SIGINT, 10s), 0);
}

}  // namespace
