#pragma once
// The places a service installation uses, in the platform's own path form.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::winservice {

// The environment value "ProgramData", or where it lies on a standard system when
// that is empty or unset: C:\ProgramData on Windows, /var/lib elsewhere.
std::string programDataFolder();

// The folder under programDataFolder() that holds a service installation's files:
// "Ostrel" on Windows, "ostrel" on Linux, where system folders are lower case
// (/var/lib/ostrel).
std::string_view serviceFolderName();

// The full path of the running program's file.
base::Result<std::string> executablePath();

// The folder of the running program's file, "." when it cannot be found.
std::string executableDir();

// The dashboard page a service installation serves: ostrel-app.html beside the
// program; on Linux, for a program in a bin folder without the page beside it (the
// package's /usr/bin), the page of the same prefix's share/ostrel instead.
std::string defaultPagePath();

// The platform's separator between folder names.
char pathSeparator();

// dir and name with one separator between them.
std::string joinPath(std::string_view dir, std::string_view name);

// The folder part of a path ("C:\" for "C:\x.exe", "/" for "/x"); "." when the path
// names no folder.
std::string parentDir(std::string_view path);

}  // namespace ostrel::winservice
