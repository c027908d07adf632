/*
 * Binds the ConfigFiles interface to the real file system: SystemConfigFiles forwards each call to
 * the free function of the same name, and systemConfigFiles hands out one shared instance.
 */
#include "winservice/config_access.h"
#include "winservice/config_file.h"

namespace ostrel::winservice {

namespace {

class SystemConfigFiles final : public ConfigFiles {
 public:
  base::Result<PathKind> pathKind(const std::string& path) override { return winservice::pathKind(path); }
  base::Status createDirectory(const std::string& path) override { return winservice::createDirectory(path); }
  base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content) override {
    return winservice::createOwnerOnlyFile(path, content);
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
  // A function-local static is constructed once, on first call, even when first calls race.
  static SystemConfigFiles files;
  return files;
}

}  // namespace ostrel::winservice
