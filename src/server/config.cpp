/*
 * Reads the engine's settings from a JSON file, lays them over defaults, checks the result and
 * writes the installer's form of the file. readConfig only decodes and parses the two duration
 * texts. applyFileOverDefaults keeps a default wherever the file gave an empty text or a
 * non-positive number. validate refuses a zero interval, so a Config read from a file with no
 * interval passes only after the merge.
 */
#include "server/config.h"

#include "base/duration.h"
#include "base/files.h"
#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"

namespace ostrel::server {

base::Result<Config> readConfig(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) return base::fail(content.error());

  Config config;
  base::JsonFields fields;
  fields.text("addr", &config.addr)
      .text("interval", &config.intervalText)
      .text("uiPath", &config.uiPath)
      .text("baselinePath", &config.baselinePath)
      .text("actionToken", &config.actionToken)
      .text("historyPath", &config.historyPath)
      .integer("historyDays", &config.historyDays)
      .integer("historyMaxMB", &config.historyMaxMb)
      .text("reconcileInterval", &config.reconcileIntervalText)
      .raw("kernelEvents",
           [&config](const base::JsonValue& value) -> base::Status {
             // kernelEvents is read raw rather than as a plain boolean so the callback can also
             // set kernelEventsGiven: a file saying false must differ from one that omits the key,
             // because the default is true.
             if (value.kind != base::JsonValue::Kind::boolean) {
               return base::fail(base::jsonTypeError(value, "Config", "kernelEvents", "bool"));
             }
             config.kernelEvents = value.boolean;
             config.kernelEventsGiven = true;
             return {};
           })
      .text("textfileDir", &config.textfileDir)
      .text("eventsLog", &config.eventsLogPath)
      .integer("eventsLogMaxMB", &config.eventsLogMaxMb)
      .integer("eventsLogKeep", &config.eventsLogKeep);
  // The decoder fills the bound fields in place; on failure its error is returned unchanged and
  // the partly filled config is dropped.
  if (auto decoded = base::decodeJson(*content, fields, {.typeName = "Config"}); !decoded) {
    return base::fail(decoded.error());
  }
  // An empty or absent text leaves interval at zero, which the merge later treats as not given.
  if (!config.intervalText.empty()) {
    auto interval = base::parseDuration(config.intervalText);
    if (!interval) return base::failWrapped("invalid interval " + base::quote(config.intervalText), interval.error());
    config.interval = *interval;
  }
  if (!config.reconcileIntervalText.empty()) {
    auto interval = base::parseDuration(config.reconcileIntervalText);
    if (!interval) {
      return base::failWrapped("invalid reconcileInterval " + base::quote(config.reconcileIntervalText),
                               interval.error());
    }
    config.reconcileInterval = *interval;
  }
  return config;
}

base::Status validate(const Config& config) {
  auto address = base::splitHostPort(config.addr);
  if (!address) return base::failWrapped("invalid listen address " + base::quote(config.addr), address.error());
  if (address->port.empty()) return base::fail("listen address must include a port");
  if (!base::isLoopbackHost(address->host)) {
    return base::fail("listen address " + base::quote(config.addr) + " is not loopback");
  }
  if (config.interval.count() <= 0) return base::fail("interval must be greater than zero");
  if (base::trimSpace(config.uiPath).empty()) return base::fail("uiPath is required");
  if (base::trimSpace(config.baselinePath).empty()) return base::fail("baselinePath is required");
  // Zero is accepted here and for the limits below; only negative values fail.
  if (config.reconcileInterval.count() < 0) return base::fail("reconcileInterval must not be negative");
  if (config.historyDays < 0) return base::fail("historyDays must not be negative");
  if (config.historyMaxMb < 0) return base::fail("historyMaxMB must not be negative");
  if (config.eventsLogMaxMb < 0) return base::fail("eventsLogMaxMB must not be negative");
  if (config.eventsLogKeep < 0) return base::fail("eventsLogKeep must not be negative");
  return {};
}

Config applyFileOverDefaults(Config defaults, const Config& file) {
  if (!file.addr.empty()) defaults.addr = file.addr;
  // A non-positive file interval is ignored rather than reported, so validate sees the default
  // instead.
  if (file.interval.count() > 0) defaults.interval = file.interval;
  if (!file.uiPath.empty()) defaults.uiPath = file.uiPath;
  if (!file.baselinePath.empty()) defaults.baselinePath = file.baselinePath;
  if (!file.actionToken.empty()) defaults.actionToken = file.actionToken;
  if (!file.historyPath.empty()) defaults.historyPath = file.historyPath;
  // Zero and negative numbers both keep the default, so a negative historyDays in the file never
  // reaches validate.
  if (file.historyDays > 0) defaults.historyDays = file.historyDays;
  if (file.historyMaxMb > 0) defaults.historyMaxMb = file.historyMaxMb;
  if (file.reconcileInterval.count() > 0) defaults.reconcileInterval = file.reconcileInterval;
  if (file.kernelEventsGiven) defaults.kernelEvents = file.kernelEvents;
  if (!file.textfileDir.empty()) defaults.textfileDir = file.textfileDir;
  if (!file.eventsLogPath.empty()) defaults.eventsLogPath = file.eventsLogPath;
  if (file.eventsLogMaxMb > 0) defaults.eventsLogMaxMb = file.eventsLogMaxMb;
  if (file.eventsLogKeep > 0) defaults.eventsLogKeep = file.eventsLogKeep;
  // The texts are cleared so the merged config carries only the parsed durations in interval and
  // reconcileInterval.
  defaults.intervalText.clear();
  defaults.reconcileIntervalText.clear();
  return defaults;
}

std::string writeConfigFile(const Config& config) {
  // Members are written in byte order by hand (actionToken, addr, baselinePath, interval, uiPath),
  // so any new key must be placed at its sorted position.
  base::JsonWriter out(true);
  out.beginObject();
  // Left out when empty, so reading the file back gives an empty token again.
  if (!config.actionToken.empty()) out.member("actionToken", config.actionToken);
  out.member("addr", config.addr)
      .member("baselinePath", config.baselinePath)
      .member("interval", base::formatDuration(config.interval))
      .member("uiPath", config.uiPath)
      .endObject();
  return out.take();
}

}  // namespace ostrel::server
