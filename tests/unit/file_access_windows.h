#pragma once
// Reading back who may use a file, for the checks of files made owner-only on Windows.

#include <string>

namespace ostrel::testing {

// The file's access list as SDDL text, "D:P(A;;FA;;;SY)…", or why it cannot be read.
std::string daclText(const std::string& path);

// Whether the list has entries for everybody, the Users group, authenticated or
// interactive users.
bool grantsOthers(const std::string& sddl);

// Whether the program runs under Wine, which keeps no access list of its own: it turns
// a list into the file's Unix mode and reads a list back from the mode.
bool underWine();

}  // namespace ostrel::testing
