// The Windows side: the file's attributes tell a link (a reparse point), a new file gets
// the protected access list of SYSTEM and Administrators, and LockFileEx holds.

#include <windows.h>

#include "base/private_files.h"
#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"

namespace ostrel::base {
namespace {

// Builds "<op> <path>: <system text>" from a Windows error code.
Error systemError(const std::string& op, const std::string& path, DWORD code) {
  return Error(op + " " + path + ": " + systemMessage(code));
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A missing folder on the way counts as absence just like a missing file, so checkPrivateFile
// returns false for both.
bool isAbsence(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<bool> checkPrivateFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("stat", path, ERROR_INVALID_NAME));
  DWORD attributes = GetFileAttributesW(wideFromUtf8(path).c_str());
  // The attributes are read for the name itself; no permission test follows on this side.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (isAbsence(code)) return false;
    return fail(systemError("stat", path, code));
  }
  // Any reparse point is refused with the link message.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error(path + " is a symbolic link"));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Error(path + " is not a regular file"));
  return true;
}

Status checkPrivateFolder(const std::string& folder) {
  if (holdsNul(folder)) return fail(systemError("stat", folder, ERROR_INVALID_NAME));
  DWORD attributes = GetFileAttributesW(wideFromUtf8(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(systemError("stat", folder, GetLastError()));
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error(folder + " is a symbolic link"));
  // A name that is not a folder gets the system's text for ERROR_DIRECTORY.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(systemError("stat", folder, ERROR_DIRECTORY));
  return {};
}

struct ExclusiveLock::Handle {
  UniqueHandle file;
};

ExclusiveLock::ExclusiveLock() = default;
ExclusiveLock::ExclusiveLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ExclusiveLock::ExclusiveLock(ExclusiveLock&&) noexcept = default;
ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&&) noexcept = default;
ExclusiveLock::~ExclusiveLock() = default;

Result<ExclusiveLock> lockExclusively(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("open", path, ERROR_INVALID_NAME));
  // The file is made first and then checked, so a link or a folder at path is refused before it is
  // opened.
  if (auto made = ensurePrivateFile(path); !made) return fail(made.error());
  if (auto checked = checkPrivateFile(path); !checked) return fail(checked.error());
  // OPEN_EXISTING relies on the file made above. FILE_FLAG_OPEN_REPARSE_POINT opens the name
  // itself rather than a target, and the share flags let other processes open the file, since the
  // byte lock below does the excluding.
  UniqueHandle file(CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(systemError("open", path, GetLastError()));
  OVERLAPPED at{};
  // Locks the first byte, since the zeroed OVERLAPPED gives offset 0. LOCKFILE_FAIL_IMMEDIATELY
  // makes a held lock fail at once instead of waiting.
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    // Both codes are treated as another holder having the lock, so isLockHeld holds for the error.
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return fail(lockHeldError(path));
    }
    return fail(systemError("lock", path, code));
  }
  // The handle moves into the Handle, and closing it releases the lock.
  return ExclusiveLock(std::make_unique<ExclusiveLock::Handle>(ExclusiveLock::Handle{std::move(file)}));
}

}  // namespace ostrel::base
