#pragma once
// The history's answers as JSON, one form for the engine's routes and the console.

#include "base/json_writer.h"
#include "history/records.h"

namespace ostrel::history {

// {"entries": [...], "nextCursor": ...}
void writeEntries(base::JsonWriter& w, const Page<Entry>& page);
// {"endpoints": [...], "nextCursor": ...}
void writeSightings(base::JsonWriter& w, const Page<Sighting>& page);
// {"points": [...], "since": ..., "until": ...}
void writeListenerPoints(base::JsonWriter& w, const std::vector<ListenerCounts>& points, base::Time since,
                         base::Time until);

void writeEntry(base::JsonWriter& w, const Entry& e);
void writeSighting(base::JsonWriter& w, const Sighting& s);

}  // namespace ostrel::history
