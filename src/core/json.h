#pragma once
// The JSON form of the records, with the native snake-case keys. Keys follow field
// order; the keys the model marks as optional are left out when empty.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "core/types.h"

namespace ostrel::core {

void writeSocket(base::JsonWriter& w, const Socket& s);
void writeMetrics(base::JsonWriter& w, const SnapshotMetrics& m);
void writeSnapshot(base::JsonWriter& w, const Snapshot& s);
void writeEvent(base::JsonWriter& w, const Event& e);

// One record as JSON text, compact or indented; fails only when a number cannot be
// written (NaN, infinity).
base::Result<std::string> toJson(const Snapshot& s, bool pretty);
base::Result<std::string> toJson(const Event& e, bool pretty);

// The text toJson gives for the snapshot, handed to write in pieces of about 64 KiB as
// it is made, so that a capture of thousands of sockets is never held as one text. The
// metrics, the only part that can fail to encode, are tried first: on failure nothing
// is written.
base::Status writeJsonInPieces(const Snapshot& s, bool pretty, const std::function<void(std::string_view)>& write);

}  // namespace ostrel::core
