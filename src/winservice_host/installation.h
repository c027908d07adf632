#pragma once
// What a service installation lays down besides the service entry: where it keeps its
// files, and its first configuration file, which ends as the service's alone.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/config.h"
#include "winservice_host/config_file.h"

namespace ostrel::winservice {

// The configuration path and settings of a service installation: the file and the
// baseline under the program data folder's "Ostrel", the page beside the program.
std::pair<std::string, server::Config> defaultConfig();

// What the installation found at the configuration's folder and file and what it did
// to them, with a line for the installer's output for each thing that was there
// already and had to be taken back from whoever may have left it.
struct ConfigSetup {
  bool folderExisted = false;
  bool folderRestricted = false;
  bool fileExisted = false;
  bool fileRestricted = false;
  std::vector<std::string> notices;
};

// Validates the settings and, when no file is at path yet, writes them there. An
// existing file wins and keeps its content. The file (it can hold the action token
// and steers a service with every right) ends as the service's alone, and so does its
// folder when this call made it or it is serviceFolder, the folder of the service's
// own files; another folder that existed before may be anybody's (a user's profile)
// and keeps its access. The form without files uses the system's, with the folder of
// defaultConfig as the service's.
base::Result<ConfigSetup> ensureConfig(const std::string& path, const server::Config& config);
base::Result<ConfigSetup> ensureConfig(ConfigFiles& files, const std::string& path, const server::Config& config,
                                       const std::string& serviceFolder);

}  // namespace ostrel::winservice
