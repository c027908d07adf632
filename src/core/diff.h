#pragma once

#include <vector>

#include "core/types.h"

namespace ostrel::core {

// The order a capture lists its sockets in, and the identity that diff matches across
// captures: protocol, local port, local address, remote address, remote port, process.
// Negative, zero or positive as a is before b, the same endpoint, or after it.
int compareIdentity(const Socket& a, const Socket& b);

// What changed from previous to next: closed, opened and state-changed endpoints,
// keyed by fingerprint, sorted by type and then fingerprint. Only next's sockets and
// capture time and previous's sockets are read. Of sockets with the same identity in one
// list, the last one counts. Lists in identity order, as captures are, are merged in one
// pass; any others are matched through an index.
std::vector<Event> diff(const Snapshot& previous, const Snapshot& next);

}  // namespace ostrel::core
