#include <windows.h>

#include <vector>

#include "base/system_message.h"
#include "base/utf16.h"
#include "winservice/paths.h"

namespace ostrel::winservice {

char pathSeparator() { return '\\'; }

std::string_view serviceFolderName() { return "Ostrel"; }

std::string programDataFolder() {
  // The wide form: the narrow environment is in the ANSI code page, not UTF-8.
  DWORD size = GetEnvironmentVariableW(L"ProgramData", nullptr, 0);
  if (size > 1) {
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(L"ProgramData", value.data(), size);
    if (length > 0 && length < size) {
      value.resize(length);
      return base::utf8FromWide(value);
    }
  }
  return "C:\\ProgramData";
}

std::string defaultPagePath() { return joinPath(executableDir(), "ostrel-app.html"); }

base::Result<std::string> executablePath() {
  // The path can be longer than MAX_PATH; the call truncates without saying how much
  // room it needs, so grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return base::fail(base::systemMessage(GetLastError()));
    if (length < buffer.size()) return base::utf8FromWide(std::wstring_view(buffer.data(), length));
    if (buffer.size() >= 32768) return base::fail(base::systemMessage(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ostrel::winservice
