/*
 * Carries out the service sub-commands. The first word picks the action. Install builds a
 * configuration from its flags over the service defaults, checks that a service manager is there,
 * makes sure the config file exists and registers the program with it. Run reads that file and
 * hands the server loop to the service host, while uninstall, start, stop and status call the host
 * directly. Words it does not know go to the package commands, and only if those decline too is
 * usage printed with status 2.
 */
#include <ostream>

#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "winservice/paths.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"
#include "winservice_host/runtime.h"

namespace ostrel::cli {

// Lists only the sub-commands meant for people; the package ones reached through servicePackageCmd
// are left out.
void serviceUsage(std::ostream& out) {
  out << "ostrel service install [-config path] [-addr 127.0.0.1:8877] [-ui path] [-baseline path]\n"
         "ostrel service uninstall\n"
         "ostrel service start|stop|status\n"
         "ostrel service run [-config path]\n";
}

namespace {

// Logs the error and gives status 1, so callers can end with return fatal(...).
int fatal(Console console, const base::Error& error) {
  base::logLine(console.err, error.message());
  return 1;
}

int exitStatus(const base::Status& done, Console console) { return done ? 0 : fatal(console, done.error()); }

}  // namespace

int serviceInstallCmd(const std::vector<std::string>& args, Console console) {
  // The flags default to the service's own defaults, so an install without flags configures the
  // service as those defaults have it.
  auto [defaultPath, defaults] = winservice::defaultConfig();
  base::FlagSet flags("service install");
  std::string* configPath = flags.stringFlag("config", defaultPath, "service config path");
  std::string* addr = flags.stringFlag("addr", defaults.addr, "listen address");
  auto* interval = flags.durationFlag("interval", defaults.interval, "event polling interval");
  std::string* ui = flags.stringFlag("ui", defaults.uiPath, "dashboard HTML path");
  std::string* baseline = flags.stringFlag("baseline", defaults.baselinePath, "baseline snapshot path");
  std::string* token = flags.stringFlag("token", defaults.actionToken, "local action token");
  for (auto [name, example] :
       {std::pair{"config", "-config ostrel.config.json"}, std::pair{"addr", "-addr 127.0.0.1:9000"},
        std::pair{"interval", "-interval 1s"}, std::pair{"ui", "-ui ostrel-app.html"},
        std::pair{"baseline", "-baseline ostrel-baseline.json"},
        std::pair{"token", "-token 0123456789abcdef0123456789abcdef"}}) {
    flags.example(name, std::string("ostrel-service service install ") + example);
  }
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }

  // Settings without a flag here keep server::Config's own defaults, not those from defaultConfig.
  server::Config config;
  config.addr = *addr;
  config.interval = *interval;
  config.uiPath = *ui;
  config.baselinePath = *baseline;
  config.actionToken = *token;

  // Where no service can be installed, say so before a configuration file is left
  // behind for a service that will never exist.
  if (auto possible = winservice::systemServiceManager().available(); !possible) {
    return fatal(console, possible.error());
  }
  // The folder of the default path is the service's own, whoever made it first.
  auto ensured = winservice::ensureConfig(winservice::systemConfigFiles(), *configPath, config,
                                          winservice::parentDir(defaultPath));
  if (!ensured) return fatal(console, ensured.error());
  // Whatever the config step has to say goes to standard output, one line each.
  for (const std::string& notice : ensured->notices) console.out << notice << "\n";
  auto program = winservice::executablePath();
  if (!program) return fatal(console, program.error());
  if (auto installed = winservice::install(*program, *configPath); !installed) {
    return fatal(console, installed.error());
  }
  console.out << "Ostrel service installed with config " << *configPath << "\n";
  return 0;
}

// The service run reads only -config: everything else comes from the service defaults, with the
// file applied over them when a path is given.
std::expected<server::Config, int> parseServiceRunConfig(const std::vector<std::string>& args, Console console) {
  auto [defaultPath, config] = winservice::defaultConfig();
  base::FlagSet flags("service run");
  std::string* configPath = flags.stringFlag("config", defaultPath, "service config path");
  flags.example("config", "ostrel-service service run -config ostrel.config.json");
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return std::unexpected(0);
    case base::FlagSet::Outcome::error:
      return std::unexpected(2);
    case base::FlagSet::Outcome::ok:
      break;
  }
  // Given as empty, the service's defaults stand alone.
  if (!configPath->empty()) {
    auto file = server::readConfig(*configPath);
    if (!file) {
      base::logLine(console.err, "read config: " + file.error().message());
      return std::unexpected(1);
    }
    config = server::applyFileOverDefaults(std::move(config), *file);
  }
  return config;
}

int serviceCmd(const std::vector<std::string>& args, Console console) {
  // With no sub-command, usage goes to standard output and the status is 2.
  if (args.empty()) {
    serviceUsage(console.out);
    return 2;
  }
  const std::string& sub = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "install") return serviceInstallCmd(rest, console);
  if (sub == "uninstall") return exitStatus(winservice::uninstall(), console);
  if (sub == "start") return exitStatus(winservice::start(), console);
  if (sub == "stop") return exitStatus(winservice::stop(), console);
  if (sub == "status") {
    auto state = winservice::status();
    if (!state) return fatal(console, state.error());
    console.out << *state << "\n";
    return 0;
  }
  if (sub == "run") {
    auto config = parseServiceRunConfig(rest, console);
    if (!config) return config.error();
    // The host is given a way to run the server with this console; its result is the server's exit
    // status, and only the host's own failure is logged here.
    auto ran = winservice::run([console](const server::Config& c) { return runServer(c, console); }, *config);
    if (!ran) return fatal(console, ran.error());
    return *ran;
  }
  // The package commands answer with no value for a word they do not know, which is the only way
  // usage is reached here.
  if (auto done = servicePackageCmd(sub, rest, console)) return *done;
  serviceUsage(console.out);
  return 2;
}

}  // namespace ostrel::cli
