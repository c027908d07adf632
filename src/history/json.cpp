/*
 * Writes the history's pages and the listener chart as JSON objects. Each page is an array
 * followed by nextCursor. Each entry carries its stored data or its event and writes null for
 * whichever is absent. Within each object the keys are written in byte order of their names.
 */
#include "history/json.h"

#include "core/json.h"

namespace ostrel::history {

namespace {

// nextCursor is always present, as the cursor string or as null when no later page exists.
void writeCursor(base::JsonWriter& w, const std::optional<std::string>& cursor) {
  w.key("nextCursor");
  if (cursor) {
    w.value(*cursor);
  } else {
    w.null();
  }
}

}  // namespace

void writeEntry(base::JsonWriter& w, const Entry& e) {
  w.beginObject();
  w.member("atUtc", e.at);
  w.key("data");
  // Stored data is already compact JSON, so it is inserted raw rather than quoted; empty stands
  // for null.
  if (e.data.empty()) {
    w.null();
  } else {
    w.raw(e.data);
  }
  w.key("event");
  if (e.event) {
    core::writeEvent(w, *e.event);
  } else {
    w.null();
  }
  w.member("id", e.id);
  // isEvent chooses the kind string ("event" or "record").
  w.member("kind", e.isEvent ? "event" : "record");
  w.member("message", e.message);
  w.member("severity", e.severity);
  w.member("type", e.type);
  w.endObject();
}

void writeSighting(base::JsonWriter& w, const Sighting& s) {
  w.beginObject();
  w.member("device", s.device);
  w.member("firstSeenUtc", s.firstSeen);
  w.member("id", s.id);
  w.member("lastSeenUtc", s.lastSeen);
  w.member("localAddress", s.localAddress);
  w.member("localPort", s.localPort);
  w.member("open", s.open);
  // Owners are written in the order the Sighting holds them, each as its own object.
  w.key("owners").beginArray();
  for (const auto& o : s.owners) {
    w.beginObject();
    w.member("exePath", o.exePath);
    w.member("firstSeenUtc", o.firstSeen);
    w.member("lastSeenUtc", o.lastSeen);
    w.member("pid", o.pid);
    w.member("processName", o.processName);
    w.endObject();
  }
  w.endArray();
  w.member("protocol", s.protocol);
  w.member("remoteAddress", s.remoteAddress);
  w.member("remotePort", s.remotePort);
  w.member("scope", s.scope);
  w.member("state", s.state);
  w.endObject();
}

void writeEntries(base::JsonWriter& w, const Page<Entry>& page) {
  w.beginObject();
  w.key("entries").beginArray();
  for (const auto& e : page.items) writeEntry(w, e);
  w.endArray();
  writeCursor(w, page.nextCursor);
  w.endObject();
}

void writeSightings(base::JsonWriter& w, const Page<Sighting>& page) {
  w.beginObject();
  w.key("endpoints").beginArray();
  for (const auto& s : page.items) writeSighting(w, s);
  w.endArray();
  writeCursor(w, page.nextCursor);
  w.endObject();
}

void writeListenerPoints(base::JsonWriter& w, const std::vector<ListenerCounts>& points, base::Time since,
                         base::Time until) {
  w.beginObject();
  w.key("points").beginArray();
  for (const auto& p : points) {
    w.beginObject();
    w.member("allInterfaces", p.allInterfaces);
    // The figures in force when the range begins are shown at its beginning.
    w.member("atUtc", std::max(p.at, since));
    w.member("endpoints", p.endpoints);
    w.member("listeners", p.listeners);
    w.member("loopback", p.loopback);
    w.member("specificInterface", p.specificInterface);
    w.member("unknown", p.unknown);
    w.endObject();
  }
  w.endArray();
  // since and until are written even when points is empty, so the range always appears in the
  // answer.
  w.member("since", since);
  w.member("until", until);
  w.endObject();
}

}  // namespace ostrel::history
