#pragma once
// A small machine of fixed sockets for the console's golden outputs: rows a table
// source gives and owners a process query names, captured through the collector as
// the real tables are, with the capture's clock and timings pinned so that the output
// is the same on every run.

#include <cstddef>

#include "base/error.h"
#include "core/types.h"

namespace ostrel::testing {

// The fixture's capture number `step`: 0 is the machine at rest; 1 and later add a
// listener on all interfaces, close a connection and change another's state, one
// second after the first.
base::Result<core::Snapshot> fixtureCapture(size_t step);

}  // namespace ostrel::testing
