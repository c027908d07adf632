// Ostrel.exe under Wine, driven from the Linux side: with no engine it starts the
// sibling engine beside itself, which outlives the program; with an engine already
// answering it starts nothing; either way it asks the shell to open the engine's own
// dashboard, and a second start only asks again. Wine hands http addresses to
// xdg-open on the Linux side (winebrowser, through the PATH the Wine program was
// started with), so a stand-in xdg-open first on that PATH records what was asked.
// The resources are read from the built file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/x_display.h"
#include "engine_health.h"
#include "pe_resources.h"
#include "support/child_posix.h"
#include "support/http_client_posix.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kServiceExe = OSTREL_SERVICE_EXE;
const fs::path kDesktopExe = kServiceExe.parent_path() / "Ostrel.exe";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The Linux processes of engines serving addr: Wine shows a Windows program's command
// line as the process's own.
std::vector<pid_t> enginesServing(const std::string& addr) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find("ostrel-service.exe") != std::string::npos &&
        cmdline.find("-addr " + addr + " ") != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kDesktopExe)) << kDesktopExe << " is missing; build it with scripts/windows-tests.sh";
    dir_ = fs::temp_directory_path() / ("ostrel-desktop-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    urls_ = dir_ / "urls";
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << urls_.string() << "'\n";
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);

    // A display of our own: -displayfd writes its number once it accepts clients.
    xvfb_ = std::make_unique<RunningProgram>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten",
                                                                      "tcp", "-screen", "0", "1024x768x24"});
    auto display = xvfb_->readLine(30s);
    ASSERT_TRUE(display) << "Xvfb did not start: " << xvfb_->stderrText();
    display_ = ":" + *display;

    port_ = freeLoopbackPort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    const char* path = std::getenv("PATH");
    env_ = {"DISPLAY=" + display_, "PATH=" + dir_.string() + ":" + (path ? path : "/usr/bin:/bin"),
            "OSTREL_DESKTOP_ENGINE=" + addr_};
  }

  void TearDown() override {
    for (pid_t pid : enginesServing(addr_)) ::kill(pid, SIGKILL);
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<RunningProgram> startDesktop() {
    return std::make_unique<RunningProgram>(std::vector<std::string>{OSTREL_WINE_RUN, kDesktopExe.string()}, env_);
  }

  // The addresses the shell was asked to open, once there are at least count of them.
  std::vector<std::string> awaitUrls(size_t count, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> lines;
    do {
      lines.clear();
      std::istringstream in(readFile(urls_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    return lines;
  }

  // Closes the program's window as a window manager would and waits for its exit status.
  int quitThroughTheWindow(RunningProgram& program) {
    ::setenv("DISPLAY", display_.c_str(), 1);
    XDisplay x;
    if (!x.valid()) return -2;
    uint64_t window = x.waitForWindow("Ostrel", 30s);
    if (window == 0) return -3;
    x.requestClose(window);
    return program.signalAndWait(0, 30s);
  }

  std::string dashboard() const { return "http://" + addr_ + "/"; }

  fs::path dir_, urls_;
  std::unique_ptr<RunningProgram> xvfb_;
  std::string display_, addr_;
  int port_ = 0;
  std::vector<std::string> env_;
};

TEST_F(DesktopProgram, StartsTheSiblingEngineThatOutlivesItAndASecondStartOnlyOpensTheDashboard) {
  auto desktop = startDesktop();
  // A first start may have to bring up Wine's prefix and system processes.
  EXPECT_EQ(awaitUrls(1, 120s), std::vector<std::string>{dashboard()}) << desktop->stderrText();
  auto health = awaitHealth(port_, 30s);
  ASSERT_TRUE(health) << "the sibling engine does not answer on " << addr_;
  EXPECT_EQ(health->at("addr").as_string(), addr_);
  EXPECT_EQ(health->at("config").at("interval").as_string(), "500ms");
  EXPECT_EQ(enginesServing(addr_).size(), 1u);

  auto second = startDesktop();
  EXPECT_EQ(second->signalAndWait(0, 60s), 0) << "a second start ends by itself";
  EXPECT_EQ(awaitUrls(2, 30s), (std::vector<std::string>{dashboard(), dashboard()}));
  EXPECT_EQ(enginesServing(addr_).size(), 1u) << "a second start starts no engine";

  EXPECT_EQ(quitThroughTheWindow(*desktop), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(awaitHealth(port_, 10s)) << "the sibling engine ended with the program";
  EXPECT_EQ(enginesServing(addr_).size(), 1u);
}

TEST_F(DesktopProgram, AdoptsAnEngineThatAlreadyAnswersAndStartsNothing) {
  RunningProgram engine({OSTREL_WINE_RUN, kServiceExe.string(), "serve", "-addr", addr_, "-interval", "500ms"});
  ASSERT_TRUE(awaitHealth(port_, 120s)) << engine.stderrText();
  auto desktop = startDesktop();
  EXPECT_EQ(awaitUrls(1, 120s), std::vector<std::string>{dashboard()});
  EXPECT_EQ(enginesServing(addr_).size(), 1u) << "only the engine that was already there";
  EXPECT_EQ(quitThroughTheWindow(*desktop), 0);
}

TEST(DesktopProgramFile, CarriesItsIconGroupVersionBlockAndManifest) {
  ASSERT_TRUE(fs::exists(kDesktopExe)) << kDesktopExe << " is missing; build it with scripts/windows-tests.sh";
  std::string error;
  auto image = readPeImage(readFile(kDesktopExe), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->subsystem, 2) << "a GUI program, with no console window";

  constexpr uint32_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;
  auto groups = image->ofType(kGroupIcon);
  ASSERT_EQ(groups.size(), 1u);
  const std::string& group = groups[0]->data;
  auto u16 = [](const std::string& b, size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  auto u32 = [&](const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  ASSERT_GE(group.size(), 6u);
  ASSERT_EQ(u16(group, 4), 6u) << "six images";
  ASSERT_EQ(group.size(), 6u + 6 * 14);
  std::vector<unsigned> sizes;
  for (size_t i = 0; i < 6; ++i) {
    const size_t entry = 6 + 14 * i;
    const unsigned side = static_cast<unsigned char>(group[entry]);
    sizes.push_back(side == 0 ? 256 : side);
    const PeResource* icon = image->find(kIcon, u16(group, entry + 12));
    ASSERT_NE(icon, nullptr) << "image " << i << " of the group is missing";
    EXPECT_EQ(icon->data.size(), u32(group, entry + 8));
    ASSERT_GT(icon->data.size(), 24u);
    EXPECT_EQ(icon->data.substr(0, 8), "\x89PNG\r\n\x1a\n") << "image " << i << " is a PNG";
    // The PNG's own width, big-endian in its header chunk.
    const std::string& png = icon->data;
    unsigned width = 0;
    for (size_t at = 16; at < 20; ++at) width = width << 8 | static_cast<unsigned char>(png[at]);
    EXPECT_EQ(width, sizes.back());
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{256, 128, 64, 48, 32, 16}));

  auto versions = image->ofType(kVersion);
  ASSERT_EQ(versions.size(), 1u);
  auto strings = versionStrings(versions[0]->data);
  for (const char* key : {"CompanyName", "ProductName", "FileDescription"}) EXPECT_EQ(strings[key], "Ostrel") << key;
  EXPECT_EQ(strings["ProductVersion"], OSTREL_VERSION) << "the project's version, as the packages' is";
  EXPECT_EQ(strings["FileVersion"], OSTREL_VERSION);

  const PeResource* manifest = image->find(kManifest, 1);
  ASSERT_NE(manifest, nullptr) << "the manifest that the loader reads for a program";
  const std::string& xml = manifest->data;
  for (const char* part : {"level=\"asInvoker\"", ">true</dpiAware>", ">permonitorv2,system</dpiAwareness>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << " in\n" << xml;
}

}  // namespace
}  // namespace ostrel::testing
