/*
 * Reads a /proc/net socket table by splitting each row on whitespace and keeping four of its
 * fields.
 */
#include "support/proc_net_posix.h"

#include <fstream>
#include <sstream>

namespace ostrel::testing {

std::vector<ProcNetRow> procNetRows(const std::string& table) {
  std::vector<ProcNetRow> rows;
  std::ifstream in(table);
  std::string line;
  // The first line is the heading.
  std::getline(in, line);
  while (std::getline(in, line)) {
    ProcNetRow row;
    std::string slot, queues, timer, retransmits, uid, timeout;
    // Unused columns go into throwaway strings; the inode is the tenth field.
    std::istringstream(line) >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >>
        timeout >> row.inode;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The hex digits after the colon: "0100007F:1F90" gives 0x1F90, that is 8080.
int procNetPort(const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); }

}  // namespace ostrel::testing
