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

}  // namespace ostrel::base
