// The Windows side: data is flushed with FlushFileBuffers, and MoveFileExW with
// replace-existing and write-through swaps a target in one step and returns only once
// the move is on the disk.

#include <windows.h>
// sddl.h needs the declarations of windows.h before it.
#include <sddl.h>

#include <algorithm>
#include <exception>

#include "base/files.h"
#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"

namespace ostrel::base {
namespace {

// The size hint only saves copies; a file that claims to be huge must not make us
// allocate its size up front.
constexpr LONGLONG kReserveLimit = LONGLONG{64} << 20;

// Full access for SYSTEM and the Administrators group, nobody else, and protected so
// the folder's inheritable entries (ProgramData lets every user read) do not flow in.
constexpr const wchar_t* kOwnerOnly = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

const Error kFileExists = Error::sentinel("file exists");

Error systemError(const std::string& op, const std::string& path, DWORD code) {
  return Error(op + " " + path + ": " + systemMessage(code));
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool isAbsence(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Reads the rest of an open file.
Result<std::string> readOpenFile(const UniqueHandle& file, const std::string& path) {
  std::string content;
  DWORD code = ERROR_SUCCESS;
  try {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
      content.reserve(static_cast<size_t>(std::min<LONGLONG>(size.QuadPart, kReserveLimit)));
    }
    char buffer[16384];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
        code = GetLastError();
        break;
      }
      if (n == 0) break;
      content.append(buffer, n);
    }
  } catch (const std::exception&) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (code != ERROR_SUCCESS) return fail(systemError("read", path, code));
  return content;
}

UniqueHandle openForReading(const std::string& path, DWORD flags) {
  // Sharing everything lets the file be read while an editor or the installer has it open.
  return UniqueHandle(CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                  nullptr));
}

using MoveFileExWFunction = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);

// Looked up by name on first use, so that the program's start never depends on the
// call: a kernel32 without it fails the replacement, not the program.
MoveFileExWFunction moveFileExW() {
  static MoveFileExWFunction function = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return MoveFileExWFunction{};
    // Through void(*)(), the one function type a cast to any other may pass through.
    return reinterpret_cast<MoveFileExWFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "MoveFileExW")));
  }();
  return function;
}

// A new file by name, none when the name is taken or the system refuses; the
// owner-only access list is made for the call and freed after it.
UniqueHandle createNewFile(const std::wstring& path, NewFileAccess access, bool held, DWORD& code) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (access == NewFileAccess::ownerOnly &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1, &descriptor, nullptr)) {
    code = GetLastError();
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // An owner-only file is not shared while it is written; one everybody reads may be read meanwhile.
  DWORD sharing = access == NewFileAccess::ownerOnly ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  // A held file is moved to its place while still open, which needs the delete share.
  if (held) sharing |= FILE_SHARE_DELETE;
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, sharing, descriptor ? &attributes : nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  code = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  return file;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("open", path, ERROR_INVALID_NAME));
  UniqueHandle file = openForReading(path, FILE_ATTRIBUTE_NORMAL);
  if (!file.valid()) return fail(systemError("open", path, GetLastError()));
  return readOpenFile(file, path);
}

Result<std::string> readPrivateFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("open", path, ERROR_INVALID_NAME));
  // The link itself is opened, not what it points to, so it can be recognised.
  UniqueHandle file = openForReading(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return fail(systemError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return fail(systemError("open", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error(path + " is a symbolic link"));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(Error(path + " is not a regular file"));
  }
  return readOpenFile(file, path);
}

Result<PathKind> pathKind(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("stat", path, ERROR_INVALID_NAME));
  DWORD attributes = GetFileAttributesW(wideFromUtf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (isAbsence(code)) return PathKind::missing;
    return fail(systemError("stat", path, code));
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::other;
}

Status makeFolder(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("mkdir", path, ERROR_INVALID_NAME));
  if (CreateDirectoryW(wideFromUtf8(path).c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  // Someone else may have made it meanwhile; that is as good as making it.
  if (code == ERROR_ALREADY_EXISTS) {
    if (auto kind = pathKind(path); kind && *kind == PathKind::directory) return {};
  }
  return fail(systemError("mkdir", path, code));
}

Status makeFolders(const std::string& folder) {
  if (holdsNul(folder)) return fail(systemError("mkdir", folder, ERROR_INVALID_NAME));
  std::wstring wide = wideFromUtf8(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(systemError("mkdir", folder, ERROR_DIRECTORY));
  }
  std::string trimmed = folder;
  while (trimmed.size() > 1 && isSeparator(trimmed.back())) trimmed.pop_back();
  size_t slash = trimmed.find_last_of("\\/");
  // "C:\x" has the parent "C:\" (which exists); a bare drive or share root is never made.
  if (slash != std::string::npos && slash > 0 && trimmed[slash - 1] != ':') {
    if (auto parent = makeFolders(trimmed.substr(0, slash)); !parent) return parent;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (isFolder(wide)) return {};
    return fail(systemError("mkdir", folder, code));
  }
  return {};
}

bool isFileExists(const Error& error) { return error.is(kFileExists); }

namespace {

// Creates and writes the new file; the open handle on success.
Result<UniqueHandle> createWritten(const std::string& path, std::string_view content, NewFileAccess access, bool held) {
  if (holdsNul(path)) return fail(systemError("open", path, ERROR_INVALID_NAME));
  const std::wstring wide = wideFromUtf8(path);
  DWORD openCode = ERROR_SUCCESS;
  UniqueHandle file = createNewFile(wide, access, held, openCode);
  if (!file.valid()) {
    if (openCode == ERROR_FILE_EXISTS || openCode == ERROR_ALREADY_EXISTS) {
      return fail(Error::wrap(systemError("open", path, openCode).message(), kFileExists));
    }
    return fail(systemError("open", path, openCode));
  }
  auto abandon = [&](const char* op, DWORD code) {
    file.reset();
    DeleteFileW(wide.c_str());
    return fail(systemError(op, path, code));
  };
  size_t written = 0;
  while (written < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(file.get(), content.data() + written, chunk, &n, nullptr)) return abandon("write", GetLastError());
    written += n;
  }
  if (!FlushFileBuffers(file.get())) return abandon("sync", GetLastError());
  return file;
}

}  // namespace

Status writeNewFile(const std::string& path, std::string_view content, NewFileAccess access) {
  auto file = createWritten(path, content, access, false);
  if (!file) return fail(file.error());
  if (!file->close()) {
    DWORD code = GetLastError();
    DeleteFileW(wideFromUtf8(path).c_str());
    return fail(systemError("close", path, code));
  }
  return {};
}

// Held means open: a remover opens the file sharing nothing, which fails while any
// handle of it is open, in this process or another, and a killed process's handles
// close with it.
struct HeldFile::Handle {
  UniqueHandle file;
};

HeldFile::HeldFile() = default;
HeldFile::HeldFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

Result<HeldFile> writeHeldNewFile(const std::string& path, std::string_view content, NewFileAccess access) {
  auto file = createWritten(path, content, access, true);
  if (!file) return fail(file.error());
  return HeldFile(std::make_unique<HeldFile::Handle>(HeldFile::Handle{std::move(*file)}));
}

Result<bool> removeUnheldFile(const std::string& path) {
  if (holdsNul(path)) return fail(systemError("remove", path, ERROR_INVALID_NAME));
  const std::wstring wide = wideFromUtf8(path);
  // A folder does not even open without backup semantics; it is not ours to remove.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (isAbsence(code)) return false;
    return fail(systemError("stat", path, code));
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  UniqueHandle file(CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (isAbsence(code) || code == ERROR_SHARING_VIOLATION) return false;
    return fail(systemError("open", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return fail(systemError("stat", path, GetLastError()));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return fail(systemError("remove", path, GetLastError()));
  }
  return true;
}

Status replaceFile(const std::string& source, const std::string& target) {
  if (holdsNul(source) || holdsNul(target)) return fail(systemMessage(ERROR_INVALID_NAME));
  MoveFileExWFunction move = moveFileExW();
  if (move == nullptr) return fail(Error(systemMessage(ERROR_PROC_NOT_FOUND)));
  if (!move(wideFromUtf8(source).c_str(), wideFromUtf8(target).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Error(systemMessage(GetLastError())));
  }
  return {};
}

void removeFileQuietly(const std::string& path) {
  if (!holdsNul(path)) DeleteFileW(wideFromUtf8(path).c_str());
}

}  // namespace ostrel::base
