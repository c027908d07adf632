#pragma once
// The Windows service "Ostrel" as the service manager sees it: creating, updating,
// removing, starting, stopping and inspecting its entry. Its settings and its run as a
// service are winservice_host/installation.h and winservice_host/runtime.h.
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
#include "winservice/scm.h"

namespace ostrel::winservice {

inline constexpr const char* kServiceName = "Ostrel";
inline constexpr const char* kDisplayName = "Ostrel Local Network Audit";
inline constexpr const char* kDescription = "Runs the Ostrel local network audit service on loopback.";

// How long stop waits for the stopped state, and how often it looks.
inline constexpr std::chrono::seconds kStopTimeout{20};
inline constexpr std::chrono::milliseconds kStopPoll{300};

// "Ostrel Windows service is not installed" (on Linux, "Ostrel service (systemd unit
// ostrel.service) is not installed"); compare with Error::is.
const base::Error& errServiceNotInstalled();

struct ServiceInfo {
  bool installed = false;
  std::string state;
  std::string account;  // LocalSystem on Windows, root on Linux
};

// Creates the service, or updates the existing entry; does not start it.
base::Status install(const std::string& programPath, const std::string& configPath);
base::Status install(ServiceManager& scm, const std::string& programPath, const std::string& configPath);

// The command line an update stores: both paths always in double quotes.
std::string serviceCommandLine(const std::string& programPath, const std::string& configPath);
// The command line a creation stores: each argument quoted only where needed.
std::string creationCommandLine(const std::string& programPath, const std::string& configPath);

// Stops the service if it runs (whatever comes of that), then deletes it.
base::Status uninstall();
base::Status uninstall(ServiceManager& scm);

// Asks for a start and returns once the request is accepted.
base::Status start();
base::Status start(ServiceManager& scm);

// Stops the service and waits for it.
base::Status stop();
base::Status stop(ServiceManager& scm);

// The state name, for example "running".
base::Result<std::string> status();
base::Result<std::string> status(ServiceManager& scm);

// Installed, state and account; errServiceNotInstalled when the service does not exist.
base::Result<ServiceInfo> inspect();
base::Result<ServiceInfo> inspect(ServiceManager& scm);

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
