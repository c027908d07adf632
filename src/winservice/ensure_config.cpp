#include "winservice/config_file.h"
#include "winservice/paths.h"
#include "winservice/service.h"

namespace ostrel::winservice {

namespace {

base::Status makeDirectories(const std::string& dir) {
  // A look that fails (a file where a parent folder should be, say) is no verdict:
  // making the folder then reports the real obstacle.
  auto kind = pathKind(dir);
  if (kind && *kind == PathKind::directory) return {};
  if (kind && *kind == PathKind::other) return base::fail("mkdir " + dir + ": not a directory");
  const std::string parent = parentDir(dir);
  if (parent != dir && parent != ".") {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  return createDirectory(dir);
}

}  // namespace

base::Status EnsureConfig(const std::string& path, const server::Config& config) {
  if (auto valid = server::Validate(config); !valid) return valid;
  if (auto made = makeDirectories(parentDir(path)); !made) return made;

  // Whatever is there already wins over the values given, even if it is not a file.
  auto kind = pathKind(path);
  if (!kind) return base::fail(kind.error());
  if (*kind != PathKind::missing) return {};

  // Another installer may write the file between the look and the write; its file
  // wins then too.
  auto written = createOwnerOnlyFile(path, server::writeConfigFile(config));
  if (!written) return base::fail(written.error());
  return {};
}

}  // namespace ostrel::winservice
