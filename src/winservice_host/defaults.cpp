#include "winservice/paths.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {

std::pair<std::string, server::Config> DefaultConfig() {
  const std::string folder = joinPath(programDataFolder(), serviceFolderName());
  server::Config config;
  config.Addr = "127.0.0.1:8877";
  config.Interval = std::chrono::milliseconds(500);
  config.UIPath = joinPath(executableDir(), "ostrel-app.html");
  config.BaselinePath = joinPath(folder, "ostrel-baseline.json");
  config.HistoryPath = joinPath(folder, "history.db");
  return {joinPath(folder, "ostrel.config.json"), config};
}

}  // namespace ostrel::winservice
