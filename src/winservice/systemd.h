#pragma once
// The service on Linux: the systemd unit "ostrel.service", driven through systemctl.
// The unit runs `ostrel-service service run -config <path>` as root, hardened the way
// a careful packager would: no new privileges, the system read-only apart from the
// service's own state folder, and no capabilities beyond those the engine uses (socket
// owners of every user, ending a process, changing the firewall, a low port).
//
// Where systemd is not the running init system nothing can be installed: the manager
// says so and changes nothing, and the service shows as not installed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "winservice/scm.h"

namespace ostrel::winservice {

inline constexpr const char* kSystemdUnitName = "ostrel.service";
inline constexpr const char* kPackageUnitPath = "/lib/systemd/system/ostrel.service";

// Who writes the unit, said in its first line: `service install`, or the package
// (whose build prints the unit with `service package-unit`).
enum class UnitOrigin { serviceInstall, package };

// Where the manager writes the unit and how it tells that systemd runs; tests point
// both into a folder of their own.
struct SystemdLayout {
  std::string unitPath = "/etc/systemd/system/ostrel.service";
  // The folder systemd makes at boot (what sd_booted() looks for).
  std::string bootedMarker = "/run/systemd/system";
  // The folder of the service's own files, writable for it; StateDirectory= when it is
  // /var/lib/ostrel.
  std::string dataFolder = "/var/lib/ostrel";
  // Where the Debian package puts the same unit. While it is there the package manager
  // owns the service: install and uninstall refuse, start, stop and status work.
  std::string packageUnitPath = std::string(kPackageUnitPath);
};

// One word of ExecStart=, in double quotes: backslash and double quote escaped, and %
// and $ doubled so that systemd takes them as they are. Control characters (a line
// break would end the setting) cannot be written and fail.
base::Result<std::string> systemdQuote(std::string_view word);

// The unit file's text; the only definition of the unit, for both origins.
base::Result<std::string> systemdUnitText(const std::string& programPath, const std::string& configPath,
                                          const std::string& dataFolder,
                                          UnitOrigin origin = UnitOrigin::serviceInstall);

// The service manager's state number for a unit's ActiveState: active and reloading
// are running, activating start-pending, deactivating stop-pending, inactive and
// failed stopped; anything else is 0 (named unknown-0).
uint32_t systemdStateNumber(std::string_view activeState);

// The systemd manager with this layout (Linux only; systemServiceManager() is the one
// with the standard layout).
std::unique_ptr<ServiceManager> systemdServiceManager(SystemdLayout layout);

}  // namespace ostrel::winservice
