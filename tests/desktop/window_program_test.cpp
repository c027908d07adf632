// The Ostrel program itself under the virtual display: it opens its window on the
// embedded page, the page's first requests start the sibling engine from beside the
// program, nothing of it listens on a socket, and closing the window ends it with
// status 0 while the engine keeps running. A screenshot of the window is kept in the
// build folder for people to look at.
//
// The program's engine address is fixed (127.0.0.1:8877), so this test needs that
// port free and skips otherwise.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_posix.h"
#include "support/http_client_posix.h"
#include "support/log_stamp.h"
#include "support/proc_net_posix.h"
#include "unit/temp_dir.h"
#include "x_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::testing::RunningProgram;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEnginePort = 8877;

bool engineAnswers() {
  try {
    return ostrel::testing::httpRequest(kEnginePort, "GET", "/api/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool portInUse() {
  try {
    ostrel::testing::HttpConnection probe(kEnginePort);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> commandLine(pid_t pid) {
  std::string all = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// The process whose image is this file, if one runs.
std::optional<pid_t> processOf(const fs::path& image) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == image) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// The process and everything it started (the web view's own processes).
std::set<pid_t> processTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::stoi(name))] = ppid;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// Socket inodes that accept connections (TCP LISTEN) or datagrams from anyone (UDP
// without a peer).
std::set<std::string> listeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    bool udp = std::string(table).find("udp") != std::string::npos;
    for (const auto& row : ostrel::testing::procNetRows(table)) {
      bool unconnected = row.remote.find_first_not_of("0:") == std::string::npos;
      if ((!udp && row.state == "0A") || (udp && unconnected)) out.insert(row.inode);
    }
  }
  return out;
}

// The sibling engine is a child of the program too, but a program of its own whose
// job is to listen; it is left out.
std::vector<std::string> listeningSocketsOf(pid_t root, const fs::path& except) {
  std::set<std::string> listening = listeningInodes();
  std::vector<std::string> found;
  for (pid_t pid : processTree(root)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == except) continue;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!target.starts_with("socket:[")) continue;
      std::string inode = target.substr(8, target.size() - 9);
      if (listening.count(inode)) found.push_back(std::to_string(pid) + " " + target);
    }
  }
  return found;
}

struct Pixel {
  int r, g, b;
};

GdkPixbuf* screenshot() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

Pixel pixelAt(GdkPixbuf* shot, int x, int y) {
  const guchar* p =
      gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}

bool near(Pixel p, int r, int g, int b) { return std::abs(p.r - r) + std::abs(p.g - g) + std::abs(p.b - b) <= 12; }

// The page has rendered once the rail (graphite) shows at the left of the window.
bool waitForPage(std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    GdkPixbuf* shot = screenshot();
    bool ready = shot != nullptr && near(pixelAt(shot, 110, 500), 0x20, 0x27, 0x29);
    if (shot) g_object_unref(shot);
    if (ready) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

class OstrelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display; run under xvfb-run";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(x_.valid());
  }
  ostrel::testing::XDisplay x_;
};

TEST_F(OstrelProgram, WithoutADisplayItLogsOneLineAndEndsWithStatusOne) {
  auto run =
      ostrel::testing::runProgram({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", OSTREL_DESKTOP_BIN}, 30s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ostrel::testing::afterLogStamp(run.err), "cannot open the window: no display is available\n") << run.err;
}

TEST_F(OstrelProgram, OpensOnThePageWithASiblingEngineAndClosesCleanly) {
  if (portInUse()) GTEST_SKIP() << "127.0.0.1:8877 is in use; the program's engine address must be free";
  ostrel::testing::TempDir dir;
  fs::path program = dir.path("Ostrel");
  fs::path engine = dir.path("ostrel-service");
  fs::copy_file(OSTREL_DESKTOP_BIN, program);
  fs::copy_file(OSTREL_SERVICE_BIN, engine);
  std::string config = dir.path("config");

  std::optional<pid_t> sibling;
  auto cleanup = [&] {
    if (!sibling) sibling = processOf(engine);
    if (sibling) ::kill(*sibling, SIGKILL);
  };

  {
    RunningProgram ostrel({"/usr/bin/env", "XDG_CONFIG_HOME=" + config, program.string()});
    uint64_t window = x_.waitForWindow("Ostrel", 30s);
    ASSERT_NE(window, 0u) << ostrel.stderrText();
    EXPECT_EQ(x_.size(window), std::make_pair(1180, 760));
    EXPECT_EQ(x_.iconSizes(window), (std::vector<int>{256, 128, 64, 48, 32, 16}));

    // The page's first requests under /service/ reach the proxy, whose supervision
    // starts the engine beside the program.
    auto deadline = Clock::now() + 30s;
    while (!engineAnswers() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(engineAnswers()) << ostrel.stderrText();
    sibling = processOf(engine);
    ASSERT_TRUE(sibling);
    EXPECT_EQ(commandLine(*sibling),
              (std::vector<std::string>{engine.string(), "serve", "-addr", "127.0.0.1:8877", "-interval", "500ms"}));

    ASSERT_TRUE(waitForPage(30s)) << "the embedded page never rendered";
    // Give the page a moment to show the engine's data, then keep a picture.
    std::this_thread::sleep_for(3s);
    GdkPixbuf* shot = screenshot();
    ASSERT_NE(shot, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(shot, OSTREL_SCREENSHOT, "png", &error, nullptr)) << (error ? error->message : "");
    EXPECT_TRUE(near(pixelAt(shot, 110, 500), 0x20, 0x27, 0x29)) << "the rail";
    EXPECT_TRUE(near(pixelAt(shot, 700, 30), 0xf1, 0xf0, 0xeb)) << "the workspace's top bar";
    g_object_unref(shot);

    EXPECT_TRUE(fs::is_directory(fs::path(config) / "Ostrel" / "WebView2")) << "the web view's data folder";
    EXPECT_EQ(listeningSocketsOf(ostrel.pid(), engine), std::vector<std::string>{})
        << "the desktop program listens nowhere";

    x_.requestClose(window);
    EXPECT_EQ(ostrel.signalAndWait(0, 15s), 0) << ostrel.stderrText();
  }
  EXPECT_TRUE(engineAnswers()) << "the sibling engine outlives the window";
  EXPECT_EQ(processOf(engine), sibling);

  {
    // The next start adopts the running engine, even without a configuration folder.
    RunningProgram again({"/usr/bin/env", "-u", "HOME", "-u", "XDG_CONFIG_HOME", program.string()});
    uint64_t window = x_.waitForWindow("Ostrel", 30s);
    ASSERT_NE(window, 0u) << again.stderrText();
    EXPECT_TRUE(waitForPage(30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(processOf(engine), sibling) << "no second engine was started";
    x_.requestClose(window);
    EXPECT_EQ(again.signalAndWait(0, 15s), 0) << again.stderrText();
  }
  cleanup();
}

}  // namespace
