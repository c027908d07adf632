#pragma once
// The file-system steps of writing the first configuration file, with failures worded
// as the system words them ("mkdir C:\x: Access is denied.").

#include <string>

#include "base/error.h"

namespace ostrel::winservice {

enum class PathKind { missing, directory, other };

// What is at path; an error only when looking fails for a reason other than absence.
base::Result<PathKind> pathKind(const std::string& path);

// One folder whose parent exists; an existing folder counts as made.
base::Status createDirectory(const std::string& path);

// Writes a new file that its owner alone may read and write: mode 0600 on POSIX, on
// Windows a protected access list granting SYSTEM and the Administrators group and
// nobody else. False, without touching it, when something is at path already. A file
// whose writing fails is removed again, so the next attempt starts afresh.
base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content);

}  // namespace ostrel::winservice
