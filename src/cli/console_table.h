#pragma once
// The socket commands' output for people: a snapshot as aligned columns with a summary
// line, and the watch's events one line each. Pure text from records, so that fixed
// captures give the same lines on every run.

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace ostrel::cli {

struct TableStyle {
  int width = 0;        // the terminal's columns; 0: every cell at full length
  bool wide = false;    // with the executable's path and the device
  bool colour = false;  // escape sequences for a terminal that shows them
};

// Header, one row per socket sorted by protocol, local port and address, then the
// summary line. total is how many sockets the capture had before any filter.
std::string formatSocketTable(std::vector<core::Socket> sockets, size_t total, const TableStyle& style);

// "192.168.1.20:22", "[::1]:53": an address and port as the console writes them.
std::string endpointText(const std::string& address, int64_t port);

// "12 endpoints, 7 listeners, 3 exposed on all interfaces, 2 unattributed".
std::string formatSummary(const std::vector<core::Socket>& sockets, size_t total);

// One event: time, a mark ("+" opened, "-" closed, "~" changed), protocol, local →
// remote, state and process. A new listener on all interfaces starts with "!" and,
// in colour, is bold red.
std::string formatWatchLine(const core::Event& event, const TableStyle& style);

}  // namespace ostrel::cli
