#include <windows.h>

#include <algorithm>
#include <exception>

#include "base/read_file.h"
#include "base/utf16.h"

namespace ostrel::base {
namespace {

// The size hint only saves copies; a file that claims to be huge must not make us
// allocate its size up front.
constexpr LONGLONG kReserveLimit = LONGLONG{64} << 20;

// The system's own message text for the code, as the user's other tools show it.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::string message = utf8FromWide(std::wstring_view(text, length));
  LocalFree(text);
  return message;
}

Error systemError(const char* op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + systemMessage(code));
}

// Reads the rest of an open file and closes it.
Result<std::string> readOpenFile(HANDLE file, const std::string& path) {
  std::string content;
  DWORD code = ERROR_SUCCESS;
  try {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
      content.reserve(static_cast<size_t>(std::min<LONGLONG>(size.QuadPart, kReserveLimit)));
    }
    char buffer[16384];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
        code = GetLastError();
        break;
      }
      if (n == 0) break;
      content.append(buffer, n);
    }
  } catch (const std::exception&) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  CloseHandle(file);
  if (code != ERROR_SUCCESS) return fail(systemError("read", path, code));
  return content;
}

HANDLE openForReading(const std::string& path, DWORD flags) {
  // Sharing everything lets the file be read while an editor or the installer has it open.
  return CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  // The system call would silently stop at an embedded NUL and open another file.
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, ERROR_INVALID_NAME));
  HANDLE file = openForReading(path, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) return fail(systemError("open", path, GetLastError()));
  return readOpenFile(file, path);
}

Result<std::string> readPrivateFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, ERROR_INVALID_NAME));
  // The link itself is opened, not what it points to, so it can be recognised.
  HANDLE file = openForReading(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) return fail(systemError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  std::string refusal;
  if (!GetFileInformationByHandle(file, &info)) {
    DWORD code = GetLastError();
    CloseHandle(file);
    return fail(systemError("open", path, code));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refusal = " is a symbolic link";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file) != FILE_TYPE_DISK) {
    refusal = " is not a regular file";
  }
  if (!refusal.empty()) {
    CloseHandle(file);
    return fail(Error(path + refusal));
  }
  return readOpenFile(file, path);
}

}  // namespace ostrel::base
