#pragma once
// The dashboard's summary of one capture, made from the capture itself rather than
// from its JSON: the same figures, bytes and order as reading /snapshot back would
// give, without encoding and parsing tens of thousands of sockets on every page load.

#include <memory>
#include <string>

#include "base/error.h"
#include "core/types.h"
#include "dashboard/summary.h"

namespace ostrel::server {

// The capture as the dashboard reads it from its JSON: text made valid UTF-8 the way
// the encoder writes it, the capture time as RFC 3339. Fails where the encoder would
// (a duration that is not a finite number).
base::Result<dashboard::DesktopSnapshot> desktopSnapshotOf(const core::Snapshot& snapshot);

// The summary's JSON and a newline.
base::Result<std::string> encodeCaptureSummary(const core::Snapshot& snapshot);

}  // namespace ostrel::server
