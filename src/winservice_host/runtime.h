#pragma once
// The engine as the service "Ostrel": telling a start by the Service Control Manager
// from a user's start, and the service's body, which reports its states, runs the
// engine in the background and stops it on request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/config.h"
#include "winservice_host/channel.h"

namespace ostrel::winservice {

// Control numbers of change requests.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
// Controls a running service accepts: stop and shut-down.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
// The exit code that says "see the service-specific code".
inline constexpr uint32_t kErrorServiceSpecific = 1066;

// How long a stop request waits for the engine before the service reports stopped.
inline constexpr std::chrono::seconds kEngineStopLimit{10};

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t control = 0;
  ServiceStatus current{};  // the status last reported
};

struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
  bool operator==(const ExitCode&) const = default;
};

// The engine task: serves until the context is cancelled.
using EngineFn = std::function<base::Status(const base::Context&, const server::Config&)>;
// The console engine with its own signal handling; its result is the exit status.
using ServeFn = std::function<int(const server::Config&)>;

// Builds the engine with the configuration and serves it until ctx is cancelled.
base::Status runServerWithContext(const base::Context& ctx, const server::Config& config);

// The service control handler of the service "Ostrel".
struct Handler {
  server::Config config{};
  EngineFn engine = runServerWithContext;
  std::chrono::nanoseconds stopLimit = kEngineStopLimit;

  // The service's body, called by the dispatcher with the change requests it receives
  // and the queue its status reports go to.
  ExitCode execute(const std::vector<std::string>& args, Channel<ChangeRequest>& requests,
                   Channel<ServiceStatus>& changes) const;
};

// True when the process runs for a logged-on user, false when a service manager
// started it; by default, the process token's groups decide.
using InteractiveCheck = std::function<base::Result<bool>()>;
// A test program stands in its own answer here, to run as a service where the real
// check cannot tell (every process under Wine looks interactive).
void setInteractiveCheck(InteractiveCheck check);

// Interactive: the console engine, serve(config); its exit status is returned.
// Otherwise: the service dispatcher with a handler for the config; 0 once it returns.
// Errors of the check and of the dispatcher are returned.
base::Result<int> run(const ServeFn& serve, const server::Config& config);

}  // namespace ostrel::winservice
