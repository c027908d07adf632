#pragma once
// Windows hands a program one command-line text, which the program's runtime splits
// back into arguments (CommandLineToArgvW and the C runtime agree on the rule). To
// pass arguments through it intact they are quoted by the matching rule: an argument
// stays bare unless it is empty or holds a blank, a tab or a double quote; otherwise
// it is enclosed in double quotes, each double quote inside is preceded by a
// backslash, and the backslashes that come right before a double quote or before the
// closing quote are doubled. Other backslashes stay as they are, so "C:\Program
// Files\x" keeps its single backslashes.
//
// Pure text work, the same on every platform, so it can be tested anywhere.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::base {

std::string quoteWindowsArg(std::string_view arg);

// Each argument quoted by the rule above, joined by single blanks.
std::string joinWindowsCommandLine(const std::vector<std::string>& args);

}  // namespace ostrel::base
