// The "service" sub-commands that the packages run rather than people, left out of the
// usage lines:
//
//   service package-unit [-program path]  prints the systemd unit the .deb installs, the
//                                         same definition `service install` writes
//   service package-config                writes the service's first configuration file
//                                         with the defaults, as `service install` does
//                                         (the .deb's postinst, the MSI's install)
//   service package-purge                 removes the service's data folder (the MSI's
//                                         removal with PURGE=1)

#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/files.h"
#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "winservice/paths.h"
#include "winservice/systemd.h"
#include "winservice_host/installation.h"

namespace ostrel::cli {

namespace {

int fatal(Console console, const std::string& message) {
  base::logLine(console.err, message);
  return 1;
}

bool parsed(base::FlagSet& flags, const std::vector<std::string>& args, Console console, int& status) {
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      status = 0;
      return false;
    case base::FlagSet::Outcome::error:
      status = 2;
      return false;
    case base::FlagSet::Outcome::ok:
      break;
  }
  return true;
}

int packageUnitCmd(const std::vector<std::string>& args, Console console) {
  const auto [configPath, defaults] = winservice::defaultConfig();
  base::FlagSet flags("service package-unit");
  std::string* program = flags.stringFlag("program", "/usr/bin/ostrel-service", "the installed program's path");
  int status = 0;
  if (!parsed(flags, args, console, status)) return status;
  auto unit = winservice::systemdUnitText(*program, configPath, winservice::parentDir(configPath),
                                          winservice::UnitOrigin::package);
  if (!unit) return fatal(console, unit.error().message());
  console.out << *unit;
  return 0;
}

int packageConfigCmd(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("service package-config");
  int status = 0;
  if (!parsed(flags, args, console, status)) return status;
  const auto [path, defaults] = winservice::defaultConfig();
  auto ensured = winservice::ensureConfig(path, defaults);
  if (!ensured) return fatal(console, ensured.error().message());
  for (const std::string& notice : ensured->notices) console.out << notice << "\n";
  return 0;
}

int packagePurgeCmd(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("service package-purge");
  int status = 0;
  if (!parsed(flags, args, console, status)) return status;
  // Only ever the service's own folder: nothing given on the command line is removed.
  const std::string folder = winservice::parentDir(winservice::defaultConfig().first);
  std::error_code error;
  std::filesystem::remove_all(base::pathFromUtf8(folder), error);
  if (error) return fatal(console, "remove " + folder + ": " + error.message());
  return 0;
}

}  // namespace

std::optional<int> servicePackageCmd(const std::string& sub, const std::vector<std::string>& args, Console console) {
  if (sub == "package-unit") return packageUnitCmd(args, console);
  if (sub == "package-config") return packageConfigCmd(args, console);
  if (sub == "package-purge") return packagePurgeCmd(args, console);
  return std::nullopt;
}

}  // namespace ostrel::cli
