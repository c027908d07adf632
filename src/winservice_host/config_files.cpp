/*
 * Implements the ConfigFiles steps with the real file system. Each override forwards to a base
 * file helper or to the access functions of config_access.h, and systemConfigFiles returns one
 * shared instance of it.
 */
#include "winservice_host/config_access.h"
#include "winservice_host/config_file.h"

namespace ostrel::winservice {

namespace {

class SystemConfigFiles final : public ConfigFiles {
 public:
  base::Result<PathKind> pathKind(const std::string& path) override { return base::pathKind(path); }
  base::Status createDirectory(const std::string& path) override { return base::makeFolder(path); }
  base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content) override {
    auto written = base::writeNewFile(path, content, base::NewFileAccess::ownerOnly);
    if (written) return true;
    // A file already at path is not a failure: false tells ensureConfig that someone else's file
    // is there and wins.
    if (base::isFileExists(written.error())) return false;
    return base::fail(written.error());
  }
  base::Result<bool> isServiceOnly(const std::string& path, PathKind kind) override {
    return winservice::isServiceOnly(path, kind);
  }
  base::Status restrictServiceOnly(const std::string& path, PathKind kind) override {
    return winservice::restrictServiceOnly(path, kind);
  }
  std::string serviceOnlyAudience() override { return kServiceOnlyAudience; }
};

}  // namespace

ConfigFiles& systemConfigFiles() {
  static SystemConfigFiles files;
  return files;
}

}  // namespace ostrel::winservice
