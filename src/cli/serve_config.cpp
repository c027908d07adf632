#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"

namespace ostrel::cli {

std::expected<server::Config, int> parseServeConfig(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("serve");
  std::string* configPath = flags.stringFlag("config", "", "JSON service config path");
  std::string* addr = flags.stringFlag("addr", "127.0.0.1:8877", "listen address");
  auto* interval = flags.durationFlag("interval", std::chrono::milliseconds(500), "event polling interval");
  std::string* ui = flags.stringFlag("ui", "ostrel-app.html", "dashboard HTML path");
  std::string* baseline = flags.stringFlag("baseline", "ostrel-baseline.json", "baseline snapshot path");
  std::string* token = flags.stringFlag("token", "", "local action token (auto-generated if empty)");
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return std::unexpected(0);
    case base::FlagSet::Outcome::error:
      return std::unexpected(2);
    case base::FlagSet::Outcome::ok:
      break;
  }

  server::Config config;
  config.Addr = *addr;
  config.Interval = *interval;
  config.UIPath = *ui;
  config.BaselinePath = *baseline;
  config.ActionToken = *token;

  if (!configPath->empty()) {
    auto file = server::ReadConfig(*configPath);
    if (!file) {
      base::logLine(console.err, "read config: " + file.error().message());
      return std::unexpected(1);
    }
    config = server::applyFileOverDefaults(std::move(config), *file);
  }

  // A flag typed on the command line wins over the file even when it repeats the
  // default; one left out never does.
  if (flags.isSet("addr")) config.Addr = *addr;
  if (flags.isSet("interval")) config.Interval = *interval;
  if (flags.isSet("ui")) config.UIPath = *ui;
  if (flags.isSet("baseline")) config.BaselinePath = *baseline;
  if (flags.isSet("token")) config.ActionToken = *token;
  return config;
}

}  // namespace ostrel::cli
