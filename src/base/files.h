#pragma once
// The program's file operations, one side per platform, with failures worded as the
// system words them: "<operation> <path>: <the system's message>" ("open
// ostrel.config.json: No such file or directory" on Linux, "open …: The system cannot
// find the file specified." on Windows). Paths are UTF-8 on every platform; one holding
// a NUL is refused, since the system call would stop at it and name another file.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// The whole file. "read <path>: …" when it opened but could not be read.
Result<std::string> readFile(const std::string& path);

// Like readFile, for a file whose content others will be served: only a regular file,
// opened without following a link at its name, and on POSIX systems only one that
// neither its group nor others may write. Failures beyond readFile's read
// "<path> is a symbolic link", "<path> is not a regular file" and "<path> may be
// written by other accounts".
Result<std::string> readPrivateFile(const std::string& path);

enum class PathKind { missing, directory, other };

// What is at path; an error ("stat …") only when looking fails for a reason other
// than absence.
Result<PathKind> pathKind(const std::string& path);

// One folder whose parent exists, with permission bits 0755 where the system has them;
// an existing folder counts as made.
Status makeFolder(const std::string& path);

// The folder and every missing parent, likewise. An existing folder is success.
Status makeFolders(const std::string& folder);

enum class NewFileAccess {
  // 0644 where the system has permission bits; on Windows what the folder passes on.
  everyoneReads,
  // 0600; on Windows a protected access list granting SYSTEM and the Administrators
  // group and nobody else, so nothing the folder passes on flows in.
  ownerOnly,
};

// Creates path, which must not exist yet, writes content into it, flushes it to stable
// storage and closes it. The access is set exactly, whatever the umask. A taken name
// fails with an error for which isFileExists() holds and leaves that file alone; after
// any other failure no file of that name remains.
Status writeNewFile(const std::string& path, std::string_view content, NewFileAccess access);
bool isFileExists(const Error& error);

// A file written as writeNewFile writes one, but kept open: while some process holds
// it, removeUnheldFile leaves it alone, also after replaceFile has moved it elsewhere.
// Dropping it closes the file.
class HeldFile {
 public:
  struct Handle;  // the platform's open file
  HeldFile();
  explicit HeldFile(std::unique_ptr<Handle> handle);
  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

 private:
  std::unique_ptr<Handle> handle_;
};
Result<HeldFile> writeHeldNewFile(const std::string& path, std::string_view content, NewFileAccess access);

// Removes the regular file at path unless a HeldFile of some process holds it. True
// when it was removed; false when it is held, gone, or not a regular file (a link at
// the name is never followed); an error only when the system refuses.
Result<bool> removeUnheldFile(const std::string& path);

// Moves source over target in one step, replacing an existing target, and returns only
// once the move has reached the disk (the folder is flushed too where the system
// allows), so that no reader ever finds a half-written target.
Status replaceFile(const std::string& source, const std::string& target);

// Deletes the file by name; for clean-up, so a failure is not reported.
void removeFileQuietly(const std::string& path);

// A UTF-8 path as std::filesystem takes it, and back: going through char8_t keeps
// std::filesystem from reading the text in the Windows ANSI code page.
std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8FromPath(const std::filesystem::path& path);

// The folder part of the path, cleaned, "." when it names none.
std::string folderOf(const std::string& path);

}  // namespace ostrel::base
