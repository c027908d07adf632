// The service manager on Linux is systemd, reached through systemctl; the unit file is
// ours to write and remove. Each systemctl run has a deadline, so a manager that hangs
// cannot hang an installer or the desktop program's supervision.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "winservice/service.h"
#include "winservice/systemd.h"
#include "winservice/wording.h"

extern char** environ;

namespace ostrel::winservice {

namespace {

using namespace std::chrono_literals;

// Long enough for systemd to start or stop a unit with a slow job queue.
constexpr auto kSystemctlDeadline = 30s;

struct Ran {
  std::string out;
  std::string err;
  std::optional<base::Error> error;
};

std::string joined(const std::vector<std::string>& args) {
  std::string line = "systemctl";
  for (const auto& a : args) line += " " + a;
  return line;
}

// systemctl's complaint in one line: its own lines joined, or the bare failure.
base::Error runError(const std::vector<std::string>& args, const std::string& err, const std::string& why) {
  std::string said;
  for (std::string_view rest = base::trimSpace(err); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, end));
    if (!line.empty()) said += (said.empty() ? "" : " ") + std::string(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return base::Error(joined(args) + ": " + (said.empty() ? why : said + " (" + why + ")"));
}

// systemctl with these arguments to its end, both outputs kept; stdin is /dev/null and
// nothing of ours but the two pipes is handed down.
Ran systemctl(const std::vector<std::string>& args) {
  Ran ran;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    ran.error = base::Error("pipe: " + std::string(std::strerror(errno)));
    return ran;
  }
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    ran.error = base::Error("pipe: " + std::string(std::strerror(errno)));
    return ran;
  }
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  outWrite.reset();
  errWrite.reset();
  if (spawned != 0) {
    ran.error = base::Error(spawned == ENOENT ? "systemctl is not on the search path; is systemd installed?"
                                              : "systemctl: " + std::string(std::strerror(spawned)));
    return ran;
  }

  const auto deadline = std::chrono::steady_clock::now() + kSystemctlDeadline;
  bool late = false;
  std::vector<pollfd> open{{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  while (!open.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      late = true;
      kill(pid, SIGKILL);
      break;
    }
    int ready = poll(open.data(), open.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = open.size(); i-- > 0;) {
      if (open[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(open[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (open[i].fd == outRead.get() ? ran.out : ran.err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) {
    ran.error = runError(args, ran.err, "no answer within 30 s");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ran.error = runError(args, ran.err, "exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    ran.error = runError(args, ran.err, std::string("killed by ") + strsignal(WTERMSIG(status)));
  }
  return ran;
}

base::Status run(const std::vector<std::string>& args) {
  Ran ran = systemctl(args);
  if (ran.error) return base::fail(*ran.error);
  return {};
}

// The value of one property from `systemctl show --property=<name>`.
base::Result<std::string> property(const std::string& name) {
  const std::vector<std::string> args{"show", "--property=" + name, kSystemdUnitName};
  Ran ran = systemctl(args);
  if (ran.error) return base::fail(*ran.error);
  const std::string prefix = name + "=";
  for (std::string_view rest = ran.out; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, end));
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return base::fail(joined(args) + ": no " + name + " in its answer");
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdLayout layout) : layout_(std::move(layout)) {}

  base::Status available() override {
    if (packaged()) {
      return base::fail("cannot install the Ostrel service: the package ostrel installed it already (" +
                        layout_.packageUnitPath + "); the package manager updates it (apt install ostrel)");
    }
    if (booted()) return {};
    return base::fail("cannot install the Ostrel service: " + notRunning());
  }

  base::Status removable() override {
    if (!packaged()) return {};
    return base::fail("cannot uninstall the Ostrel service: the package ostrel installed it (" +
                      layout_.packageUnitPath + "); remove it with the package manager (apt remove ostrel)");
  }

  // Connecting succeeds even without systemd, so that every operation meets the
  // missing service: the desktop program then runs its own engine, as on a machine
  // where the service was never installed.
  base::Result<ScmHandle> connect() override { return ScmHandle{1}; }

  base::Result<ScmHandle> openService(ScmHandle) override {
    if (!booted()) {
      return base::fail(
          base::Error::wrap(std::string(serviceWording().notInstalled) + ": " + notRunning(), errNoSuchService()));
    }
    auto load = property("LoadState");
    if (!load) return base::fail(load.error());
    if (*load == "not-found") {
      return base::fail(base::Error::wrap(std::string(serviceWording().notInstalled) + ": systemd has no such unit",
                                          errNoSuchService()));
    }
    return ScmHandle{2};
  }

  base::Result<ScmHandle> createService(ScmHandle, const ServiceLaunch& launch) override {
    if (auto written = writeUnit(launch); !written) return base::fail(written.error());
    return ScmHandle{2};
  }

  base::Status updateService(ScmHandle, const ServiceLaunch& launch) override { return writeUnit(launch); }

  base::Status startService(ScmHandle) override { return run({"start", kSystemdUnitName}); }

  // Only the request: the caller polls the state, as with any service manager.
  base::Status sendStop(ScmHandle) override { return run({"stop", "--no-block", kSystemdUnitName}); }

  base::Result<uint32_t> queryState(ScmHandle) override {
    auto active = property("ActiveState");
    if (!active) return base::fail(active.error());
    return systemdStateNumber(*active);
  }

  base::Status deleteService(ScmHandle) override {
    if (auto disabled = run({"disable", kSystemdUnitName}); !disabled) return disabled;
    if (::unlink(layout_.unitPath.c_str()) != 0 && errno != ENOENT) {
      return base::fail("remove " + layout_.unitPath + ": " + std::strerror(errno));
    }
    return run({"daemon-reload"});
  }

  void close(ScmHandle) override {}

 private:
  bool booted() const {
    struct stat info {};
    return ::lstat(layout_.bootedMarker.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  bool packaged() const {
    struct stat info {};
    return ::stat(layout_.packageUnitPath.c_str(), &info) == 0;
  }

  std::string notRunning() const {
    return "systemd is not running on this system (" + layout_.bootedMarker + " is missing)";
  }

  // The unit, then systemd told of it: enabled for every boot and started now. An
  // installation brought up to date starts a service that was stopped, too.
  base::Status writeUnit(const ServiceLaunch& launch) {
    if (auto possible = available(); !possible) return possible;
    auto text = systemdUnitText(launch.programPath, launch.configPath, layout_.dataFolder);
    if (!text) return base::fail(text.error());
    // Written whole beside the old unit and renamed over it, so systemd never reads
    // half a file.
    const std::string fresh = layout_.unitPath + ".new";
    base::removeFileQuietly(fresh);
    if (auto written = base::writeNewFile(fresh, *text, base::NewFileAccess::everyoneReads); !written) return written;
    if (auto replaced = base::replaceFile(fresh, layout_.unitPath); !replaced) {
      base::removeFileQuietly(fresh);
      return replaced;
    }
    if (auto reloaded = run({"daemon-reload"}); !reloaded) return reloaded;
    return run({"enable", "--now", kSystemdUnitName});
  }

  SystemdLayout layout_;
};

}  // namespace

std::unique_ptr<ServiceManager> systemdServiceManager(SystemdLayout layout) {
  return std::make_unique<SystemdServiceManager>(std::move(layout));
}

ServiceManager& systemServiceManager() {
  static SystemdServiceManager manager{SystemdLayout{}};
  return manager;
}

}  // namespace ostrel::winservice
