#pragma once
// The engine's in-memory histories: timeline records (200) and capture metrics (120),
// oldest first inside, listed newest first.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"
#include "core/types.h"

namespace ostrel::server {

struct timelineRecord {
  base::Time atUtc;
  std::string message;
  std::string severity;
  std::string type;
  std::string data;  // compact JSON; empty for null
};
void writeTimelineRecord(base::JsonWriter& w, const timelineRecord& r);

class eventBuffer {
 public:
  explicit eventBuffer(size_t limit) : limit_(limit) {}
  // data is compact JSON text, or empty for a record without data.
  void add(std::string type, std::string severity, std::string message, std::string data = {});
  std::vector<timelineRecord> list() const;  // newest first

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::vector<timelineRecord> events_;
};

class metricsBuffer {
 public:
  explicit metricsBuffer(size_t limit) : limit_(limit) {}
  void add(core::SnapshotMetrics m);
  std::optional<core::SnapshotMetrics> last() const;
  std::vector<core::SnapshotMetrics> list() const;  // newest first

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::vector<core::SnapshotMetrics> records_;
};

}  // namespace ostrel::server
