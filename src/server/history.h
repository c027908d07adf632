#pragma once
// The engine's in-memory histories: timeline records (200) and capture metrics (120),
// oldest first inside, listed newest first. The timeline hands every record it makes or
// rewrites to a sink (the history store's writer), and starts from the store's newest.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"
#include "core/types.h"
#include "history/records.h"

namespace ostrel::server {

struct TimelineRecord {
  base::Time atUtc;
  std::string message;
  std::string severity;
  std::string type;
  std::string data;  // compact JSON; empty for null
  int64_t id = 0;    // in one sequence with the stored socket events
};
void writeTimelineRecord(base::JsonWriter& w, const TimelineRecord& r);

class EventBuffer {
 public:
  using Sink = std::function<void(const history::Record&)>;
  // Sees every record as it is made or counted again (the event log).
  using Observer = std::function<void(const TimelineRecord&)>;

  explicit EventBuffer(size_t limit) : limit_(limit) {}

  // Set before the engine serves: the records it starts from (newest first), the last
  // id used before, and where every record goes besides memory.
  void start(std::vector<history::Record> newestFirst, int64_t lastId, Sink sink);
  // Set before the engine serves, or cleared after.
  void setObserver(Observer observer);

  // data is compact JSON text, or empty for a record without data. A record given a
  // coalescing key is counted into the record of the same key made in the same minute,
  // if there is one, instead of adding one more: floods of one kind (refusals of one
  // caller, connections to the engine's own port) cannot push the rest out.
  void add(std::string type, std::string severity, std::string message, std::string data = {},
           const std::string& coalesceKey = {});
  // The line of a socket event whose words the store keeps with the event itself: shown
  // here under the event's id (from reserveIds) and time, as the store gives it back
  // after a restart, and not handed to the sink.
  void addForStoredEvent(std::string type, std::string severity, std::string message, int64_t id, base::Time at);
  // A record that any reader may cause as often as it likes (a read route's): the same
  // words in one minute are counted into one record.
  void addRepeatable(std::string type, std::string severity, std::string message);
  std::vector<TimelineRecord> list() const;  // newest first
  size_t limit() const { return limit_; }
  // n ids for stored entries that are not timeline records (socket events); the first.
  int64_t reserveIds(int64_t n);

 private:
  struct Counted {
    int64_t id = 0;
    int64_t minute = 0;
    int64_t count = 0;
  };
  mutable std::mutex mu_;
  size_t limit_;
  std::vector<TimelineRecord> events_;
  std::map<std::string, Counted, std::less<>> counted_;
  int64_t nextId_ = 1;
  Sink sink_;
  Observer observer_;
};

class MetricsBuffer {
 public:
  explicit MetricsBuffer(size_t limit) : limit_(limit) {}
  void add(core::SnapshotMetrics m);
  std::optional<core::SnapshotMetrics> last() const;
  std::vector<core::SnapshotMetrics> list() const;  // newest first

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::vector<core::SnapshotMetrics> records_;
};

}  // namespace ostrel::server
