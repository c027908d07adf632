#pragma once

#include <vector>

#include "core/types.h"

namespace ostrel::core {

// What changed from previous to next: closed, opened and state-changed endpoints,
// keyed by fingerprint, sorted by type and then fingerprint. Only next's sockets and
// capture time and previous's sockets are read.
std::vector<Event> Diff(const Snapshot& previous, const Snapshot& next);

}  // namespace ostrel::core
