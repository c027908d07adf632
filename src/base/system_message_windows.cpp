/*
 * Looks up the system's message text for a code, lets FormatMessageW allocate it, converts it to
 * UTF-8 and frees it.
 */
#include <windows.h>

#include "base/system_message.h"
#include "base/utf16.h"

namespace ostrel::base {

std::string systemMessage(uint32_t code) {
  wchar_t* text = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A code the system has no text for falls back to its number. Otherwise the text's trailing CR
  // and LF are cut.
  if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::string message = utf8FromWide(std::wstring_view(text, length));
  LocalFree(text);
  return message;
}

}  // namespace ostrel::base
