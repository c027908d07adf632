#pragma once
// The file-system steps of writing the first configuration file, with failures worded
// as the system words them ("mkdir C:\x: Access is denied.").

#include <string>

#include "base/error.h"
#include "base/files.h"

namespace ostrel::winservice {

using PathKind = base::PathKind;

// Every step the installation takes on the configuration's folder and file, as one
// replaceable set: the system's own below, and in tests one that shows what an
// ordinary user may have left there beforehand.
class ConfigFiles {
 public:
  virtual ~ConfigFiles() = default;
  virtual base::Result<PathKind> pathKind(const std::string& path) = 0;
  // One folder whose parent exists; an existing folder counts as made.
  virtual base::Status createDirectory(const std::string& path) = 0;
  // Writes a new file that its owner alone may read and write (base::NewFileAccess::
  // ownerOnly). False, without touching it, when something is at path already. A file
  // whose writing fails is removed again, so the next attempt starts afresh.
  virtual base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content) = 0;
  // See config_access.h: whether path is the service's alone already, and making it so.
  virtual base::Result<bool> isServiceOnly(const std::string& path, PathKind kind) = 0;
  virtual base::Status restrictServiceOnly(const std::string& path, PathKind kind) = 0;
  // Who keeps access to a restricted path, for the installer's output.
  virtual std::string serviceOnlyAudience() = 0;
};

ConfigFiles& systemConfigFiles();

}  // namespace ostrel::winservice
