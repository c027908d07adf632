// What the two sides of the private files share: how a file is made private and how a
// lock that another process holds is told apart from other failures.

#include "base/private_files.h"

#include "base/files.h"

namespace ostrel::base {
namespace {

const Error kLockHeld = Error::sentinel("lock held by another process");

}  // namespace

Status ensurePrivateFile(const std::string& path) {
  auto made = writeNewFile(path, {}, NewFileAccess::ownerOnly);
  if (!made && isFileExists(made.error())) return {};
  return made;
}

Error lockHeldError(const std::string& path) { return Error::wrap(path + " is held by another process", kLockHeld); }

bool isLockHeld(const Error& error) { return error.is(kLockHeld); }

}  // namespace ostrel::base
