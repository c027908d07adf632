#include "base/command_line.h"

namespace ostrel::base {

std::string quoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes mean themselves unless a quote follows; then each needs a twin, and
    // the quote itself one more backslash.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote is a quote too: backslashes before it must be doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArgument(argument);
  }
  return line;
}

}  // namespace ostrel::base
