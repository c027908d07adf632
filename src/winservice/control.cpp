/*
 * Service operations written against the ServiceManager interface, with overloads at the end that
 * take no manager and pass systemServiceManager(). Each operation connects and opens the service,
 * and wraps every handle in a ScopedHandle so it is closed on every return path. stopService sends
 * the stop request, then polls queryState on the manager's own clock until the service is stopped
 * or kStopTimeout passes. install creates the service when it cannot be opened and otherwise
 * updates the existing entry with a fresh launch.
 */
#include "base/windows_command_line.h"
#include "winservice/service.h"
#include "winservice/wording.h"

namespace ostrel::winservice {

const base::Error& errServiceNotInstalled() {
  // One sentinel built on first call, so every caller gets the same object.
  static const base::Error kE = base::Error::sentinel(serviceWording().notInstalled);
  return kE;
}

std::string svcStateName(uint32_t state) {
  switch (state) {
    case kStateStopped:
      return "stopped";
    case kStateStartPending:
      return "start-pending";
    case kStateStopPending:
      return "stop-pending";
    case kStateRunning:
      return "running";
    case kStateContinuePending:
      return "continue-pending";
    case kStatePausePending:
      return "pause-pending";
    case kStatePaused:
      return "paused";
    default:
      // A number outside the seven known states still gets a name: 9 gives "unknown-9".
      return "unknown-" + std::to_string(state);
  }
}

namespace {

// A double quote inside a path becomes \" so the quotes around it still enclose it.
std::string quotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Example: a"b becomes "a\"b".
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string serviceCommandLine(const std::string& programPath, const std::string& configPath) {
  // Example: C:\p\o.exe and C:\d\c.toml give "C:\p\o.exe" service run -config "C:\d\c.toml".
  return quotedPath(programPath) + " service run -config " + quotedPath(configPath);
}

std::string creationCommandLine(const std::string& programPath, const std::string& configPath) {
  // Quoting here is left to joinWindowsCommandLine; install hands this form to createService and
  // serviceCommandLine's form to updateService.
  return base::joinWindowsCommandLine({programPath, "service", "run", "-config", configPath});
}

base::Result<OpenedService> open(ServiceManager& scm) {
  auto manager = scm.connect();
  if (!manager) return base::fail(manager.error());
  OpenedService opened;
  // The manager handle is owned before openService runs, so it is closed if that call fails.
  opened.manager = ScopedHandle(scm, *manager);
  auto service = scm.openService(*manager);
  if (!service) return base::fail(service.error());  // the manager handle goes with `opened`
  opened.service = ScopedHandle(scm, *service);
  return opened;
}

base::Status stopService(ServiceManager& scm, ScmHandle service) {
  auto state = scm.queryState(service);
  if (!state) return base::fail(state.error());
  // Already stopped counts as success; paused or any pending state is refused without sending a
  // stop.
  if (*state == kStateStopped) return {};
  if (*state != kStateRunning) return base::fail("service is " + svcStateName(*state) + ", not running");

  if (auto sent = scm.sendStop(service); !sent) return sent;
  const auto requested = scm.now();
  // The deadline is measured on scm.now() from the moment the request was sent, with a pause of
  // kStopPoll between polls.
  while (scm.now() - requested < kStopTimeout) {
    state = scm.queryState(service);
    if (!state) return base::fail(state.error());
    if (*state == kStateStopped) return {};
    scm.sleep(kStopPoll);
  }
  return base::fail("service did not stop before timeout");
}

base::Status install(ServiceManager& scm, const std::string& programPath, const std::string& configPath) {
  if (auto possible = scm.available(); !possible) return possible;
  auto connected = scm.connect();
  if (!connected) return base::fail(connected.error());
  ScopedHandle manager(scm, *connected);

  auto existing = scm.openService(manager.get());
  if (!existing) {
    // Whatever kept us from opening it, creating it is the way forward; if the cause
    // was something else (rights, say), the creation reports it.
    auto created =
        scm.createService(manager.get(), {programPath, configPath, creationCommandLine(programPath, configPath)});
    if (!created) return base::fail(created.error());
    // The new handle is held only so that it is closed on return.
    ScopedHandle service(scm, *created);
    return {};
  }
  ScopedHandle service(scm, *existing);
  return scm.updateService(service.get(), {programPath, configPath, serviceCommandLine(programPath, configPath)});
}

base::Status uninstall(ServiceManager& scm) {
  // Checked before anything is opened, so a refused uninstall stops nothing.
  if (auto allowed = scm.removable(); !allowed) return allowed;
  auto opened = open(scm);
  if (!opened) return base::fail(opened.error());
  // A service that is paused or does not stop in time is deleted all the same; it
  // goes once its process ends.
  (void)stopService(scm, opened->service.get());
  return scm.deleteService(opened->service.get());
}

base::Status start(ServiceManager& scm) {
  auto opened = open(scm);
  if (!opened) return base::fail(opened.error());
  return scm.startService(opened->service.get());
}

base::Status stop(ServiceManager& scm) {
  auto opened = open(scm);
  if (!opened) return base::fail(opened.error());
  return stopService(scm, opened->service.get());
}

base::Result<std::string> status(ServiceManager& scm) {
  auto opened = open(scm);
  if (!opened) return base::fail(opened.error());
  auto state = scm.queryState(opened->service.get());
  if (!state) return base::fail(state.error());
  return svcStateName(*state);
}

base::Result<ServiceInfo> inspect(ServiceManager& scm) {
  auto connected = scm.connect();
  if (!connected) return base::fail(connected.error());
  ScopedHandle manager(scm, *connected);
  auto opened = scm.openService(manager.get());
  if (!opened) {
    // The no-such-service cause becomes the not-installed sentinel; every other failure passes
    // through unchanged.
    if (opened.error().is(errNoSuchService())) return base::fail(errServiceNotInstalled());
    return base::fail(opened.error());
  }
  ScopedHandle service(scm, *opened);
  auto state = scm.queryState(service.get());
  if (!state) return base::fail(state.error());
  return ServiceInfo{.installed = true, .state = svcStateName(*state), .account = serviceWording().account};
}

base::Status install(const std::string& programPath, const std::string& configPath) {
  return install(systemServiceManager(), programPath, configPath);
}
base::Status uninstall() { return uninstall(systemServiceManager()); }
base::Status start() { return start(systemServiceManager()); }
base::Status stop() { return stop(systemServiceManager()); }
base::Result<std::string> status() { return status(systemServiceManager()); }
base::Result<ServiceInfo> inspect() { return inspect(systemServiceManager()); }

}  // namespace ostrel::winservice
