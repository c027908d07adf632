// The Service Control Manager itself.

#include <windows.h>

#include "base/system_message.h"
#include "base/utf16.h"
#include "winservice/scm.h"
#include "winservice/service.h"

namespace ostrel::winservice {

namespace {

// ScmHandle carries the SC_HANDLE value unchanged, so fromHandle followed by asHandle gives back
// the same handle.
SC_HANDLE asHandle(ScmHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
ScmHandle fromHandle(SC_HANDLE h) { return reinterpret_cast<ScmHandle>(h); }

// Must run directly after the failing call, before any other Windows call can overwrite the
// thread's last error code.
std::unexpected<base::Error> lastError() { return base::fail(base::systemMessage(GetLastError())); }

base::Status setDescription(SC_HANDLE service) {
  // The description structure points into this buffer, so text must live until
  // ChangeServiceConfig2W returns.
  std::wstring text = base::wideFromUtf8(kDescription);
  SERVICE_DESCRIPTIONW description{text.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) return lastError();
  return {};
}

// Puts an optional setting back to its default. A manager that does not know the
// setting at all (Wine's has no delayed automatic start) answers ERROR_INVALID_LEVEL;
// it cannot hold anything but the default then, so that is no failure.
base::Status resetOptional(SC_HANDLE service, DWORD level, void* info) {
  if (ChangeServiceConfig2W(service, level, info)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_INVALID_LEVEL) return {};
  return base::fail(base::systemMessage(code));
}

class SystemServiceManager final : public ServiceManager {
 public:
  base::Status available() override { return {}; }

  base::Result<ScmHandle> connect() override {
    // Full access to the manager is needed to create services, so without administrator rights
    // this fails with the system's access-denied message.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return lastError();
    return fromHandle(manager);
  }

  base::Result<ScmHandle> openService(ScmHandle manager) override {
    SC_HANDLE service = ::OpenServiceW(asHandle(manager), base::wideFromUtf8(kServiceName).c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) {
      const DWORD code = GetLastError();
      // Only a missing service is wrapped with errNoSuchService, so callers can tell "not
      // installed" apart from other failures such as denied access.
      if (code == ERROR_SERVICE_DOES_NOT_EXIST)
        return base::fail(base::Error::wrap(base::systemMessage(code), errNoSuchService()));
      return base::fail(base::systemMessage(code));
    }
    return fromHandle(service);
  }

  base::Result<ScmHandle> createService(ScmHandle manager, const ServiceLaunch& launch) override {
    // Own process, automatic start, errors ignored; the null group, dependencies and account make
    // the service run as LocalSystem. The converted strings live until the call returns.
    SC_HANDLE service = CreateServiceW(
        asHandle(manager), base::wideFromUtf8(kServiceName).c_str(), base::wideFromUtf8(kDisplayName).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
        base::wideFromUtf8(launch.commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return lastError();
    // Only the error reaches the caller, so the handle is closed here; the created entry stays in
    // the manager.
    if (auto described = setDescription(service); !described) {
      CloseServiceHandle(service);
      return base::fail(described.error());
    }
    return fromHandle(service);
  }

  base::Status updateService(ScmHandle handle, const ServiceLaunch& launch) override {
    SC_HANDLE service = asHandle(handle);
    // Group, dependencies, account and password stay as they are (null).
    if (!ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                              base::wideFromUtf8(launch.commandLine).c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, base::wideFromUtf8(kDisplayName).c_str())) {
      return lastError();
    }
    // Puts the service SID type back to none and delayed automatic start back to off, so an update
    // returns both settings to their defaults.
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_NONE};
    if (auto set = resetOptional(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid); !set) return set;
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    if (auto set = resetOptional(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed); !set) return set;
    return setDescription(service);
  }

  base::Status startService(ScmHandle service) override {
    if (!StartServiceW(asHandle(service), 0, nullptr)) return lastError();
    return {};
  }

  base::Status sendStop(ScmHandle service) override {
    SERVICE_STATUS status{};
    // Returns once the stop request is accepted, not once the service has stopped; stopService
    // polls queryState for that.
    if (!ControlService(asHandle(service), SERVICE_CONTROL_STOP, &status)) return lastError();
    return {};
  }

  base::Result<uint32_t> queryState(ScmHandle service) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(asHandle(service), &status)) return lastError();
    // The manager's state number, which svcStateName turns into a name.
    return static_cast<uint32_t>(status.dwCurrentState);
  }

  base::Status deleteService(ScmHandle service) override {
    // The entry is only marked for deletion; the manager removes it once every open handle to it
    // is closed.
    if (!DeleteService(asHandle(service))) return lastError();
    return {};
  }

  // Closes manager and service handles alike.
  void close(ScmHandle handle) override { CloseServiceHandle(asHandle(handle)); }
};

}  // namespace

ServiceManager& systemServiceManager() {
  // One shared instance, created on the first call.
  static SystemServiceManager manager;
  return manager;
}

}  // namespace ostrel::winservice
