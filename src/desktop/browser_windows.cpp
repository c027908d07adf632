#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>

#include "base/system_message.h"
#include "base/utf16.h"
#include "desktop/browser.h"

namespace ostrel::desktop {

base::Status openInBrowser(const std::string& url) {
  // The shell finds the program registered for http addresses; the calling thread
  // must have COM set up, as ShellExecuteW may use it.
  std::wstring address = base::wideFromUtf8(url);
  HINSTANCE result = ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<intptr_t>(result);
  // Values up to 32 are errors (the old WinExec codes); GetLastError holds the reason.
  if (code <= 32) return base::fail("open " + url + " in the browser: " + base::systemMessage(GetLastError()));
  return {};
}

}  // namespace ostrel::desktop
