#include <windows.h>

#include <cstdlib>

#include "base/terminal.h"

namespace ostrel::base {

OutputTerminal standardOutputTerminal() {
  OutputTerminal t;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // A pipe or a file has no console mode.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return t;
  t.isTerminal = true;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(out, &info)) t.width = info.srWindow.Right - info.srWindow.Left + 1;
  ::SetConsoleOutputCP(CP_UTF8);
  // Colour is written as escape sequences: a console that cannot take them gets none.
  bool escapes = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                 ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  t.colour = escapes && colourWanted(true, std::getenv("NO_COLOR"));
  return t;
}

}  // namespace ostrel::base
