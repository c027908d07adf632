/*
 * Turns the serve command's words into a server configuration. Every setting first takes its flag
 * value, typed or default, and the four numeric flags are read as text and checked as whole
 * numbers above 0. A JSON file named by -config is then laid over that. Last, the flags actually
 * typed are put back, so the command line beats the file. Failures come back as exit statuses: 0
 * after help, 2 for a bad flag or number, and 1 when the file cannot be read.
 */
#include <charconv>
#include <optional>
#include <tuple>

#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"

namespace ostrel::cli {

namespace {

// Takes the whole text as a decimal number above 0: "30" gives 30, while "30d" stops before the d,
// and "0", "-5", "" or a value past the int64 range all give no value.
std::optional<int64_t> parsePositive(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<server::Config, int> parseServeConfig(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("serve");
  std::string* configPath = flags.stringFlag("config", "", "JSON service config path");
  std::string* addr = flags.stringFlag("addr", "127.0.0.1:8877", "listen address");
  auto* interval = flags.durationFlag("interval", std::chrono::milliseconds(500), "event polling interval");
  // Its default is the server's constant rather than a number of its own.
  auto* reconcile = flags.durationFlag("reconcile-interval", server::kDefaultReconcileInterval,
                                       "capture interval while the kernel's socket events run");
  bool* kernelEvents =
      flags.boolFlag("kernel-events", true, "use the kernel's socket events where it has them; false polls");
  std::string* ui = flags.stringFlag("ui", "ostrel-app.html", "dashboard HTML path");
  std::string* baseline = flags.stringFlag("baseline", "ostrel-baseline.json", "baseline snapshot path");
  std::string* token = flags.stringFlag("token", "", "local action token (auto-generated if empty)");
  std::string* history = flags.stringFlag("history", "history.db", "history store path, or off for none");
  std::string* historyDays = flags.stringFlag("history-days", "30", "days the history keeps records");
  std::string* historyMaxMb = flags.stringFlag("history-max-mb", "256", "history store size limit in MiB");
  std::string* textfileDir = flags.stringFlag("textfile-dir", "", "folder for ostrel.prom, for a textfile collector");
  std::string* eventsLog = flags.stringFlag("events-log", "", "file of events as JSON lines, for log shippers");
  std::string* eventsLogMaxMb = flags.stringFlag("events-log-max-mb", "64", "event log size in MiB that rotates it");
  std::string* eventsLogKeep = flags.stringFlag("events-log-keep", "5", "rotated event log files kept");
  // Each flag gets a sample command line for its help text; the size-limit and keep examples also
  // give -events-log, as those settings concern that file.
  for (auto [name, example] :
       {std::pair{"config", "-config ostrel.config.json"}, std::pair{"addr", "-addr 127.0.0.1:9000"},
        std::pair{"interval", "-interval 1s"}, std::pair{"reconcile-interval", "-reconcile-interval 5s"},
        std::pair{"kernel-events", "-kernel-events=false"}, std::pair{"ui", "-ui ostrel-app.html"},
        std::pair{"baseline", "-baseline ostrel-baseline.json"},
        std::pair{"token", "-token 0123456789abcdef0123456789abcdef"}, std::pair{"history", "-history off"},
        std::pair{"history-days", "-history-days 7"}, std::pair{"history-max-mb", "-history-max-mb 64"},
        std::pair{"textfile-dir", "-textfile-dir /var/lib/prometheus/node-exporter"},
        std::pair{"events-log", "-events-log /var/log/ostrel/events.ndjson"},
        std::pair{"events-log-max-mb", "-events-log /var/log/ostrel/events.ndjson -events-log-max-mb 16"},
        std::pair{"events-log-keep", "-events-log /var/log/ostrel/events.ndjson -events-log-keep 10"}}) {
    flags.example(name, std::string("ostrel-service serve ") + example);
  }
  // Help ends the command with status 0 rather than serving; a flag the set rejects gives 2.
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return std::unexpected(0);
    case base::FlagSet::Outcome::error:
      return std::unexpected(2);
    case base::FlagSet::Outcome::ok:
      break;
  }

  // Starts from the server's own defaults, then copies in every flag's value, given or not.
  server::Config config;
  config.addr = *addr;
  config.interval = *interval;
  config.reconcileInterval = *reconcile;
  config.kernelEvents = *kernelEvents;
  config.uiPath = *ui;
  config.baselinePath = *baseline;
  config.actionToken = *token;
  config.historyPath = *history;
  config.textfileDir = *textfileDir;
  config.eventsLogPath = *eventsLog;
  // The numbers are checked here, before any file is read, so a bad typed value fails with status
  // 2 even when the file would have set that setting.
  for (auto [name, text, target] : {std::tuple{"history-days", historyDays, &config.historyDays},
                                    std::tuple{"history-max-mb", historyMaxMb, &config.historyMaxMb},
                                    std::tuple{"events-log-max-mb", eventsLogMaxMb, &config.eventsLogMaxMb},
                                    std::tuple{"events-log-keep", eventsLogKeep, &config.eventsLogKeep}}) {
    auto number = parsePositive(*text);
    if (!number) {
      base::logLine(console.err, std::string("invalid value \"") + *text + "\" for flag -" + name +
                                     ": must be a whole number above 0");
      return std::unexpected(2);
    }
    *target = *number;
  }

  // Only a non-empty -config reads a file; an unreadable or bad one ends with status 1, since the
  // flags themselves were fine.
  if (!configPath->empty()) {
    auto file = server::readConfig(*configPath);
    if (!file) {
      base::logLine(console.err, "read config: " + file.error().message());
      return std::unexpected(1);
    }
    // The flag-built configuration is handed in and replaced by what comes back, with the file's
    // contents applied.
    config = server::applyFileOverDefaults(std::move(config), *file);
  }

  // A flag typed on the command line wins over the file even when it repeats the
  // default; one left out never does.
  if (flags.isSet("addr")) config.addr = *addr;
  if (flags.isSet("interval")) config.interval = *interval;
  if (flags.isSet("reconcile-interval")) config.reconcileInterval = *reconcile;
  if (flags.isSet("kernel-events")) config.kernelEvents = *kernelEvents;
  if (flags.isSet("ui")) config.uiPath = *ui;
  if (flags.isSet("baseline")) config.baselinePath = *baseline;
  if (flags.isSet("token")) config.actionToken = *token;
  if (flags.isSet("history")) config.historyPath = *history;
  // The dereference cannot be empty: the loop above already rejected this same text, so reaching
  // here means it parses.
  if (flags.isSet("history-days")) config.historyDays = *parsePositive(*historyDays);
  if (flags.isSet("history-max-mb")) config.historyMaxMb = *parsePositive(*historyMaxMb);
  if (flags.isSet("textfile-dir")) config.textfileDir = *textfileDir;
  if (flags.isSet("events-log")) config.eventsLogPath = *eventsLog;
  if (flags.isSet("events-log-max-mb")) config.eventsLogMaxMb = *parsePositive(*eventsLogMaxMb);
  if (flags.isSet("events-log-keep")) config.eventsLogKeep = *parsePositive(*eventsLogKeep);
  return config;
}

}  // namespace ostrel::cli
