#pragma once
// Files that hold the program's own records (the history store and its journal): where
// they may be, how they are made and how one writer holds them. They are refused rather
// than followed when anything about them lets another account decide what they are.

#include <memory>
#include <string>

#include "base/error.h"

namespace ostrel::base {

// Whether a regular file is at path: false when nothing is. Refused (an error) when the
// name is a symbolic link ("<path> is a symbolic link"), not a regular file ("<path> is
// not a regular file") or, where the system has permission bits, writable by the group
// or others ("<path> may be written by other accounts").
Result<bool> checkPrivateFile(const std::string& path);

// Refuses a folder whose own name is a symbolic link ("<folder> is a symbolic link") or
// that is not a folder; a missing folder is refused too ("<folder>: ..." as the system
// says it), since the store is never made in a folder that is not there.
Status checkPrivateFolder(const std::string& folder);

// An empty file private to the owner (0600; on Windows SYSTEM and Administrators only),
// unless a file is at path already, which is left as it is.
Status ensurePrivateFile(const std::string& path);

// One process's exclusive hold on a lock file, released when dropped or when the
// process ends however it ends.
class ExclusiveLock {
 public:
  struct Handle;
  ExclusiveLock();
  explicit ExclusiveLock(std::unique_ptr<Handle> handle);
  ExclusiveLock(ExclusiveLock&&) noexcept;
  ExclusiveLock& operator=(ExclusiveLock&&) noexcept;
  ~ExclusiveLock();

 private:
  std::unique_ptr<Handle> handle_;
};

// Takes the lock file at path (made private when missing, never through a link) without
// waiting. While another holder has it the error is one for which isLockHeld() holds.
Result<ExclusiveLock> lockExclusively(const std::string& path);
bool isLockHeld(const Error& error);

// The error lockExclusively gives while another holder has the lock (for each side).
Error lockHeldError(const std::string& path);

}  // namespace ostrel::base
