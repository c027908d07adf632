#pragma once
// The %q of the program's messages: a text in double quotes, with `"` and `\`
// backslashed, the usual \n \t … escapes, invalid UTF-8 bytes as \xHH and characters
// that do not print (controls, spaces other than the blank, format and private-use
// characters, noncharacters) as \uHHHH or \UHHHHHHHH. Printable characters stay as
// they are, so a path with an accent reads as the user typed it.

#include <string>
#include <string_view>

namespace ostrel::base {

std::string quote(std::string_view text);

}  // namespace ostrel::base
