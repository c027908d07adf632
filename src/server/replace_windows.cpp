// The Windows side of the baseline's file operations: the data is flushed with
// FlushFileBuffers, and MoveFileExW with replace-existing and write-through swaps the
// target in one step and returns only once the move is on the disk.

#include <windows.h>

#include <algorithm>

#include "base/system_message.h"
#include "base/utf16.h"
#include "server/replace_file.h"

namespace ostrel::server {

namespace {

const base::Error kFileExists = base::Error::sentinel("file exists");

base::Error systemError(const std::string& op, const std::string& path, DWORD code) {
  return base::Error(op + " " + path + ": " + base::systemMessage(code));
}

// A NUL would end the wide name early and silently name another file.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

using MoveFileExWFunction = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);

// Looked up by name on first use, so that the program's start never depends on the
// call: a kernel32 without it fails the save, not the engine.
MoveFileExWFunction moveFileExW() {
  static MoveFileExWFunction function = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return MoveFileExWFunction{};
    // Through void(*)(), the one function type a cast to any other may pass through.
    return reinterpret_cast<MoveFileExWFunction>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "MoveFileExW")));
  }();
  return function;
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

base::Status makeFolders(const std::string& folder) {
  if (holdsNul(folder)) return base::fail(systemError("mkdir", folder, ERROR_INVALID_NAME));
  std::wstring wide = base::wideFromUtf8(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return base::fail(systemError("mkdir", folder, ERROR_DIRECTORY));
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
    // Someone else may have made it meanwhile; that is as good as making it.
    if (isFolder(wide)) return {};
    return base::fail(systemError("mkdir", folder, code));
  }
  return {};
}

bool isFileExists(const base::Error& error) { return error.is(kFileExists); }

base::Status writeNewFileDurably(const std::string& path, std::string_view content) {
  if (holdsNul(path)) return base::fail(systemError("open", path, ERROR_INVALID_NAME));
  std::wstring wide = base::wideFromUtf8(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return base::fail(base::Error::wrap(systemError("open", path, code).message(), kFileExists));
    }
    return base::fail(systemError("open", path, code));
  }
  auto abandon = [&](const char* op, DWORD code) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(wide.c_str());
    return base::fail(systemError(op, path, code));
  };
  // A new file is created writable, which is all that 0644 means here.
  size_t written = 0;
  while (written < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(file, content.data() + written, chunk, &n, nullptr)) return abandon("write", GetLastError());
    written += n;
  }
  if (!FlushFileBuffers(file)) return abandon("sync", GetLastError());
  BOOL closed = CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  if (!closed) return abandon("close", GetLastError());
  return {};
}

base::Status replaceFile(const std::string& source, const std::string& target) {
  if (holdsNul(source) || holdsNul(target)) return base::fail(base::systemMessage(ERROR_INVALID_NAME));
  MoveFileExWFunction move = moveFileExW();
  if (move == nullptr) {
    return base::failWrapped("replace baseline", base::Error(base::systemMessage(ERROR_PROC_NOT_FOUND)));
  }
  if (!move(base::wideFromUtf8(source).c_str(), base::wideFromUtf8(target).c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::failWrapped("replace baseline", base::Error(base::systemMessage(GetLastError())));
  }
  return {};
}

void removeFileQuietly(const std::string& path) {
  if (!holdsNul(path)) DeleteFileW(base::wideFromUtf8(path).c_str());
}

}  // namespace ostrel::server
