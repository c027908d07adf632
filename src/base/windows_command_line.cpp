#include "base/windows_command_line.h"

namespace ostrel::base {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  size_t backslashes = 0;  // the run of backslashes just copied
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // A run of backslashes means itself unless a double quote follows: only then
      // does the reader halve it, so only then is it doubled (plus one for the quote).
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  // The closing quote follows the last run too.
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

std::string joinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteWindowsArg(args[i]);
  }
  return line;
}

}  // namespace ostrel::base
