#pragma once
// Windows hands a program one command-line string, and the program's runtime splits it
// back into arguments. These functions build that string so that the split gives back
// exactly the arguments we meant: blanks, quotes and trailing backslashes included.
// Both the child-process runner and the service's registered command line use them.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::base {

// One argument in the form the standard splitting rule (CommandLineToArgvW and the C
// runtime) reads back unchanged: as it is when it holds no blank, tab, line feed,
// vertical tab or quote and is not empty; otherwise in quotes, with every quote
// backslashed and the backslashes before a quote or the closing quote doubled.
std::string quoteWindowsArgument(std::string_view argument);

// The arguments, each quoted as above, joined by single blanks.
std::string windowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace ostrel::base
