#pragma once
// The JSON form of the records, with the native snake-case keys. Keys follow field
// order; the keys the model marks as optional are left out when empty.

#include <string>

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
base::Result<std::string> toJSON(const Snapshot& s, bool pretty);
base::Result<std::string> toJSON(const Event& e, bool pretty);

}  // namespace ostrel::core
