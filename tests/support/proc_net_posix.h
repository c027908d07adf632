#pragma once
// The rows of the kernel's text socket tables (/proc/net/tcp, tcp6, udp, udp6), read
// apart from the code under test, for tests that count or pick the machine's sockets.

#include <string>
#include <vector>

namespace ostrel::testing {

// Addresses as the kernel writes them ("0100007F:1F90"), the state in hexadecimal ("0A"
// is a TCP listener, "01" established, "06" time-wait) and the socket's inode.
struct ProcNetRow {
  std::string local, remote, state, inode;
};

// Every row of the table, its heading left out; none when it cannot be read.
std::vector<ProcNetRow> procNetRows(const std::string& table);

// The port of an address of a row.
int procNetPort(const std::string& address);

}  // namespace ostrel::testing
