#include "server/config.h"

#include "base/duration.h"
#include "base/files.h"
#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"

namespace ostrel::server {

base::Result<Config> ReadConfig(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) return base::fail(content.error());

  Config config;
  base::JsonFields fields;
  fields.text("addr", &config.Addr)
      .text("interval", &config.IntervalText)
      .text("uiPath", &config.UIPath)
      .text("baselinePath", &config.BaselinePath)
      .text("actionToken", &config.ActionToken)
      .text("historyPath", &config.HistoryPath)
      .integer("historyDays", &config.HistoryDays)
      .integer("historyMaxMB", &config.HistoryMaxMB);
  if (auto decoded = base::decodeJSON(*content, fields, {.typeName = "Config"}); !decoded) {
    return base::fail(decoded.error());
  }
  if (!config.IntervalText.empty()) {
    auto interval = base::parseDuration(config.IntervalText);
    if (!interval) return base::failWrapped("invalid interval " + base::quote(config.IntervalText), interval.error());
    config.Interval = *interval;
  }
  return config;
}

base::Status Validate(const Config& config) {
  auto address = base::splitHostPort(config.Addr);
  if (!address) return base::failWrapped("invalid listen address " + base::quote(config.Addr), address.error());
  if (address->port.empty()) return base::fail("listen address must include a port");
  if (!base::isLoopbackHost(address->host)) {
    return base::fail("listen address " + base::quote(config.Addr) + " is not loopback");
  }
  if (config.Interval.count() <= 0) return base::fail("interval must be greater than zero");
  if (base::trimSpace(config.UIPath).empty()) return base::fail("uiPath is required");
  if (base::trimSpace(config.BaselinePath).empty()) return base::fail("baselinePath is required");
  if (config.HistoryDays < 0) return base::fail("historyDays must not be negative");
  if (config.HistoryMaxMB < 0) return base::fail("historyMaxMB must not be negative");
  return {};
}

Config applyFileOverDefaults(Config defaults, const Config& file) {
  if (!file.Addr.empty()) defaults.Addr = file.Addr;
  if (file.Interval.count() > 0) defaults.Interval = file.Interval;
  if (!file.UIPath.empty()) defaults.UIPath = file.UIPath;
  if (!file.BaselinePath.empty()) defaults.BaselinePath = file.BaselinePath;
  if (!file.ActionToken.empty()) defaults.ActionToken = file.ActionToken;
  if (!file.HistoryPath.empty()) defaults.HistoryPath = file.HistoryPath;
  if (file.HistoryDays > 0) defaults.HistoryDays = file.HistoryDays;
  if (file.HistoryMaxMB > 0) defaults.HistoryMaxMB = file.HistoryMaxMB;
  defaults.IntervalText.clear();
  return defaults;
}

std::string writeConfigFile(const Config& config) {
  base::JsonWriter out(true);
  out.beginObject();
  if (!config.ActionToken.empty()) out.member("actionToken", config.ActionToken);
  out.member("addr", config.Addr)
      .member("baselinePath", config.BaselinePath)
      .member("interval", base::formatDuration(config.Interval))
      .member("uiPath", config.UIPath)
      .endObject();
  return out.take();
}

}  // namespace ostrel::server
