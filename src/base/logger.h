#pragma once
// The program's log line: local "2026/08/14 11:17:09 " before the message, one line
// on standard error (or the stream given), a newline added when the message lacks one.
// No levels.

#include <iosfwd>
#include <string_view>

namespace ostrel::base {

void logLine(std::string_view message);
void logLine(std::ostream& out, std::string_view message);

}  // namespace ostrel::base
