#include "winservice/paths.h"
#include "winservice/service.h"
#include "winservice_host/config_file.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {

namespace {

base::Status makeDirectories(ConfigFiles& files, const std::string& dir) {
  // A look that fails (a file where a parent folder should be, say) is no verdict:
  // making the folder then reports the real obstacle.
  auto kind = files.pathKind(dir);
  if (kind && *kind == PathKind::directory) return {};
  if (kind && *kind == PathKind::other) return base::fail("mkdir " + dir + ": not a directory");
  const std::string parent = parentDir(dir);
  if (parent != dir && parent != ".") {
    if (auto made = makeDirectories(files, parent); !made) return made;
  }
  return files.createDirectory(dir);
}

// Restricts what existed before unless it is the service's alone already; what this
// call made is restricted without a look. True when it was restricted now.
base::Result<bool> restrict(ConfigFiles& files, const std::string& path, PathKind kind, bool existed) {
  if (existed) {
    auto already = files.isServiceOnly(path, kind);
    if (!already) return base::fail(already.error());
    if (*already) return false;
  }
  if (auto done = files.restrictServiceOnly(path, kind); !done) return base::fail(done.error());
  return true;
}

}  // namespace

base::Result<ConfigSetup> ensureConfig(ConfigFiles& files, const std::string& path, const server::Config& config,
                                       const std::string& serviceFolder) {
  if (auto valid = server::validate(config); !valid) return base::fail(valid.error());
  ConfigSetup setup;
  const std::string folder = parentDir(path);
  auto before = files.pathKind(folder);
  setup.folderExisted = before && *before == PathKind::directory;
  if (auto made = makeDirectories(files, folder); !made) return base::fail(made.error());

  // The folder first: while others may still write in it, they could swap the file
  // between its check and its restriction.
  if (!setup.folderExisted || folder == serviceFolder) {
    auto restricted = restrict(files, folder, PathKind::directory, setup.folderExisted);
    if (!restricted) return base::fail(restricted.error());
    setup.folderRestricted = *restricted;
    if (setup.folderExisted && *restricted) {
      setup.notices.push_back("Restricted the existing folder " + folder + " to " + files.serviceOnlyAudience() +
                              " only");
    }
  }

  // Whatever is there already wins over the values given, even if it is not a file.
  auto kind = files.pathKind(path);
  if (!kind) return base::fail(kind.error());
  setup.fileExisted = *kind != PathKind::missing;
  if (!setup.fileExisted) {
    // Another installer may write the file between the look and the write; its file
    // wins then too.
    auto written = files.createOwnerOnlyFile(path, server::writeConfigFile(config));
    if (!written) return base::fail(written.error());
    setup.fileExisted = !*written;
    if (setup.fileExisted) {
      kind = files.pathKind(path);
      if (!kind) return base::fail(kind.error());
    } else {
      *kind = PathKind::other;
    }
  }
  auto restricted = restrict(files, path, *kind, setup.fileExisted);
  if (!restricted) return base::fail(restricted.error());
  setup.fileRestricted = *restricted;
  if (setup.fileExisted && *restricted) {
    setup.notices.push_back("Restricted the existing config " + path + " to " + files.serviceOnlyAudience() +
                            " only; its content is kept");
  }
  return setup;
}

base::Result<ConfigSetup> ensureConfig(const std::string& path, const server::Config& config) {
  return ensureConfig(systemConfigFiles(), path, config, parentDir(defaultConfig().first));
}

}  // namespace ostrel::winservice
