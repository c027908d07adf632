#pragma once
// The service manager as the service operations see it: the few Service Control
// Manager calls they make, one method each, over opaque handles. The system's own
// manager lives behind systemServiceManager(); tests put a scripted one in its place,
// which is also how the polling of a stop is run on a clock of their own.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrel::winservice {

// A manager or service handle; 0 is none.
using ScmHandle = std::uintptr_t;

// The service manager's state numbers.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;
inline constexpr uint32_t kStateContinuePending = 5;
inline constexpr uint32_t kStatePausePending = 6;
inline constexpr uint32_t kStatePaused = 7;

// What openService fails with, as the cause, when the service does not exist; the
// message is the system's own. Lets inspect tell "not installed" from other failures.
const base::Error& errNoSuchService();

// What an installation hands the manager: the program and its configuration, and the
// command line that the Service Control Manager stores for them (systemd writes its
// own form of the same two paths into the unit).
struct ServiceLaunch {
  std::string programPath{};
  std::string configPath{};
  std::string commandLine{};
};

class ServiceManager {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ServiceManager() = default;

  // Nothing on a system where services can be installed; otherwise why not, before
  // anything is written for an installation.
  virtual base::Status available() = 0;
  // Nothing when uninstall may delete the service; otherwise why not (a package
  // manager owns it), before anything is stopped.
  virtual base::Status removable() { return {}; }

  // The local manager's default database, with every right.
  virtual base::Result<ScmHandle> connect() = 0;
  // The service "Ostrel", with every right.
  virtual base::Result<ScmHandle> openService(ScmHandle manager) = 0;
  // A new service "Ostrel" with the fixed identity and this launch, its description
  // set.
  virtual base::Result<ScmHandle> createService(ScmHandle manager, const ServiceLaunch& launch) = 0;
  // The existing entry brought to the fixed identity with this launch.
  virtual base::Status updateService(ScmHandle service, const ServiceLaunch& launch) = 0;
  virtual base::Status startService(ScmHandle service) = 0;
  virtual base::Status sendStop(ScmHandle service) = 0;
  virtual base::Result<uint32_t> queryState(ScmHandle service) = 0;
  virtual base::Status deleteService(ScmHandle service) = 0;
  virtual void close(ScmHandle handle) = 0;

  // The clock of a stop's polling.
  virtual Clock::time_point now();
  virtual void sleep(Clock::duration span);
};

ServiceManager& systemServiceManager();

// A handle released when it goes out of scope, on every path.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  ScopedHandle(ServiceManager& manager, ScmHandle handle) : manager_(&manager), handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : manager_(other.manager_), handle_(other.handle_) { other.handle_ = 0; }
  ScopedHandle& operator=(ScopedHandle&& other) noexcept;
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  ScmHandle get() const { return handle_; }
  void reset();

 private:
  ServiceManager* manager_ = nullptr;
  ScmHandle handle_ = 0;
};

}  // namespace ostrel::winservice
