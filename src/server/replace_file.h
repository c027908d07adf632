#pragma once
// The file operations behind saving the baseline, one side per platform: the new
// content goes into a file of its own in the target's folder, reaches the disk, and
// then takes the target's place in one step, so that neither the engine nor any other
// program ever finds a half-written baseline. Paths are UTF-8 on every platform.
// Failures read "<operation> <path>: <the system's message>", as the user's other
// tools would word them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::server {

// The folder and every missing parent, with permission bits 0755 where the system has
// them. An existing folder is success.
base::Status makeFolders(const std::string& folder);

// Creates `path`, which must not exist yet, writes `content` into it, flushes it to
// stable storage and closes it; where the system has permission bits the file gets
// 0644. A taken name fails with an error for which isFileExists() holds and leaves
// that file alone; after any other failure no file of that name remains.
base::Status writeNewFileDurably(const std::string& path, std::string_view content);
bool isFileExists(const base::Error& error);

// Moves source over target in one step, replacing an existing target, and returns
// only once the move has reached the disk. Fails with "replace baseline: %w".
base::Status replaceFile(const std::string& source, const std::string& target);

// Deletes the file by name; for clean-up, so a failure is not reported.
void removeFileQuietly(const std::string& path);

}  // namespace ostrel::server
