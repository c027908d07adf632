/*
 * Builds the service installation's defaults: a loopback address, a 500 ms interval, and the
 * config file, baseline and history together in the service folder under the program data folder.
 */
#include "winservice/paths.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {

std::pair<std::string, server::Config> defaultConfig() {
  const std::string folder = joinPath(programDataFolder(), serviceFolderName());
  server::Config config;
  config.addr = "127.0.0.1:8877";
  config.interval = std::chrono::milliseconds(500);
  config.uiPath = defaultPagePath();
  config.baselinePath = joinPath(folder, "ostrel-baseline.json");
  config.historyPath = joinPath(folder, "history.db");
  return {joinPath(folder, "ostrel.config.json"), config};
}

}  // namespace ostrel::winservice
