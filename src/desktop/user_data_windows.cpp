#include <windows.h>

#include <string>

#include "base/utf16.h"
#include "desktop/user_data.h"

namespace ostrel::desktop {

base::Result<std::string> userConfigDir() {
  // The roaming application data folder, as the user's environment names it.
  DWORD needed = GetEnvironmentVariableW(L"AppData", nullptr, 0);
  if (needed == 0) return base::fail("%AppData% is not defined");
  std::wstring value(needed, L'\0');
  DWORD length = GetEnvironmentVariableW(L"AppData", value.data(), needed);
  if (length == 0 || length >= needed) return base::fail("%AppData% is not defined");
  value.resize(length);
  return base::utf8FromWide(value);
}

}  // namespace ostrel::desktop
