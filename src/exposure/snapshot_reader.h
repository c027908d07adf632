#pragma once
// Reading a snapshot back from its JSON form, the way a saved baseline comes back:
// keys matched to fields exactly or else without regard to letter case, unknown keys
// ignored, null leaving a field as it was, a value of the wrong kind failing the read.

#include <string_view>

#include "base/error.h"
#include "core/types.h"

namespace ostrel::exposure {

struct DecodedSnapshot {
  core::Snapshot snapshot;
  // Whether "captured_at" held a point in time, and whether that was the zero point
  // 0001-01-01T00:00:00Z that marks a record nobody filled in. Our clock type cannot
  // hold year 1, so the zero point is told apart here instead of by its value.
  bool capturedAtSet = false;
  bool capturedAtZero = false;
  // Whether "sockets" held an array; absent or null leaves it false.
  bool socketsSet = false;
};

// The text as one snapshot object. Fails with the parser's or the decoder's message
// ("json: cannot unmarshal string into field Socket.local_port of type int64").
base::Result<DecodedSnapshot> readSnapshot(std::string_view text);

}  // namespace ostrel::exposure
