/*
 * Probes standard output with isatty, then takes the width from TIOCGWINSZ and the colour choice
 * from NO_COLOR.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/terminal.h"

namespace ostrel::base {

OutputTerminal standardOutputTerminal() {
  OutputTerminal t;
  t.isTerminal = ::isatty(STDOUT_FILENO) == 1;
  if (!t.isTerminal) return t;
  winsize size{};
  // The width stays 0 if the terminal reports no size.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) t.width = size.ws_col;
  t.colour = colourWanted(true, std::getenv("NO_COLOR"));
  return t;
}

}  // namespace ostrel::base
