#pragma once
// Reading a whole file, with failures worded as the system words them:
// "open ostrel.config.json: No such file or directory" on Linux, the system's message
// text for the code on Windows ("open …: The system cannot find the file specified.").
// "read <path>: …" when the file opened but could not be read.

#include <string>

#include "base/error.h"

namespace ostrel::base {

// path is UTF-8 on every platform.
Result<std::string> readFile(const std::string& path);

// Like readFile, for a file whose content others will be served: only a regular file,
// opened without following a link at its name, and on POSIX systems only one that
// neither its group nor others may write. Failures beyond readFile's read
// "<path> is a symbolic link", "<path> is not a regular file" and "<path> may be
// written by other accounts".
Result<std::string> readPrivateFile(const std::string& path);

}  // namespace ostrel::base
