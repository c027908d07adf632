#pragma once
// The Windows service "Ostrel": where a service installation keeps its files, its
// first configuration file, and creating, updating, removing, starting, stopping and
// inspecting the service entry through the service manager.
//
// Every operation opens its own handles and releases them, service before manager, on
// every path. The forms taking a ServiceManager are the same operations against a
// manager of the caller's choosing; the others use the system's.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/config.h"
#include "winservice/config_file.h"
#include "winservice/scm.h"

namespace ostrel::winservice {

inline constexpr const char* kServiceName = "Ostrel";
inline constexpr const char* kDisplayName = "Ostrel Local Network Audit";
inline constexpr const char* kDescription = "Runs the Ostrel local network audit service on loopback.";

// How long Stop waits for the stopped state, and how often it looks.
inline constexpr std::chrono::seconds kStopTimeout{20};
inline constexpr std::chrono::milliseconds kStopPoll{300};

// "Ostrel Windows service is not installed"; compare with Error::is.
const base::Error& ErrServiceNotInstalled();

struct ServiceInfo {
  bool Installed = false;
  std::string State;
  std::string Account;
};

// The configuration path and settings of a service installation: the file and the
// baseline under the program data folder's "Ostrel", the page beside the program.
std::pair<std::string, server::Config> DefaultConfig();

// What the installation found at the configuration's folder and file and what it did
// to them, with a line for the installer's output for each thing that was there
// already and had to be taken back from whoever may have left it.
struct ConfigSetup {
  bool folderExisted = false;
  bool folderRestricted = false;
  bool fileExisted = false;
  bool fileRestricted = false;
  std::vector<std::string> notices;
};

// Validates the settings and, when no file is at path yet, writes them there. An
// existing file wins and keeps its content. The file (it can hold the action token
// and steers a service with every right) ends as the service's alone, and so does its
// folder when this call made it or it is serviceFolder, the folder of the service's
// own files; another folder that existed before may be anybody's (a user's profile)
// and keeps its access. The form without files uses the system's, with the folder of
// DefaultConfig as the service's.
base::Result<ConfigSetup> EnsureConfig(const std::string& path, const server::Config& config);
base::Result<ConfigSetup> EnsureConfig(ConfigFiles& files, const std::string& path, const server::Config& config,
                                       const std::string& serviceFolder);

// The folder of the running program's file, "." when it cannot be found.
std::string executableDir();

// Creates the service, or updates the existing entry; does not start it.
base::Status Install(const std::string& programPath, const std::string& configPath);
base::Status Install(ServiceManager& scm, const std::string& programPath, const std::string& configPath);

// The command line an update stores: both paths always in double quotes.
std::string serviceCommandLine(const std::string& programPath, const std::string& configPath);
// The command line a creation stores: each argument quoted only where needed.
std::string creationCommandLine(const std::string& programPath, const std::string& configPath);

// Stops the service if it runs (whatever comes of that), then deletes it.
base::Status Uninstall();
base::Status Uninstall(ServiceManager& scm);

// Asks for a start and returns once the request is accepted.
base::Status Start();
base::Status Start(ServiceManager& scm);

// Stops the service and waits for it.
base::Status Stop();
base::Status Stop(ServiceManager& scm);

// The state name, for example "running".
base::Result<std::string> Status();
base::Result<std::string> Status(ServiceManager& scm);

// Installed, state and account; ErrServiceNotInstalled when the service does not exist.
base::Result<ServiceInfo> Inspect();
base::Result<ServiceInfo> Inspect(ServiceManager& scm);

// The manager and the service, both open.
struct OpenedService {
  ScopedHandle manager;  // declared first, so released last
  ScopedHandle service;
};
base::Result<OpenedService> open(ServiceManager& scm);

// Stops a running service and polls until it has stopped, for at most kStopTimeout.
base::Status stopService(ServiceManager& scm, ScmHandle service);

// "stopped", "running", … or "unknown-8".
std::string svcStateName(uint32_t state);

}  // namespace ostrel::winservice
