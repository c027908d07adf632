#pragma once
// Who may reach the service's configuration. The service runs with the system's
// highest rights and takes its settings (the listen address, the action token) from
// this folder and file, so anyone who can change them can steer it: an installation
// keeps both for the service's own account and the administrators alone.
//
// Windows: a protected access list (nothing inherited) of two entries, full control
// for SYSTEM and for the Administrators group, and the Administrators group as owner,
// so the ordinary user who may have made the folder keeps no right to change the list
// back. Elsewhere: owner and group root, mode 0700 for the folder and 0600 for the file.
//
// A link (a symbolic link, or a junction on Windows) is never followed: the path must
// be the folder or file itself, or the step fails.

#include <string>

#include "base/error.h"
#include "winservice_host/config_file.h"

namespace ostrel::winservice {

// Who is left with access to a restricted path, as the installer's output names them.
extern const char* const kServiceOnlyAudience;

// Whether the folder or file at path already is as restrictServiceOnly leaves it.
base::Result<bool> isServiceOnly(const std::string& path, PathKind kind);

// Gives the folder (kind directory) or file at path to the service and the
// administrators alone, keeping its content.
base::Status restrictServiceOnly(const std::string& path, PathKind kind);

}  // namespace ostrel::winservice
