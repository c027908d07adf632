#include "server/history.h"

#include <algorithm>

namespace ostrel::server {

namespace {

template <class T>
void appendBounded(std::vector<T>& items, T item, size_t limit) {
  items.push_back(std::move(item));
  if (items.size() > limit) items.erase(items.begin(), items.begin() + static_cast<long>(items.size() - limit));
}

template <class T>
std::vector<T> newestFirst(const std::vector<T>& items) {
  return std::vector<T>(items.rbegin(), items.rend());
}

}  // namespace

void writeTimelineRecord(base::JsonWriter& w, const timelineRecord& r) {
  w.beginObject();
  w.member("atUtc", r.atUtc);
  w.key("data");
  if (r.data.empty()) {
    w.null();
  } else {
    w.raw(r.data);
  }
  w.member("message", r.message);
  w.member("severity", r.severity);
  w.member("type", r.type);
  w.endObject();
}

void eventBuffer::add(std::string type, std::string severity, std::string message, std::string data) {
  std::lock_guard lock(mu_);
  appendBounded(
      events_,
      timelineRecord{base::nowUTC(), std::move(message), std::move(severity), std::move(type), std::move(data)},
      limit_);
}

std::vector<timelineRecord> eventBuffer::list() const {
  std::lock_guard lock(mu_);
  return newestFirst(events_);
}

void metricsBuffer::add(core::SnapshotMetrics m) {
  std::lock_guard lock(mu_);
  appendBounded(records_, std::move(m), limit_);
}

std::optional<core::SnapshotMetrics> metricsBuffer::last() const {
  std::lock_guard lock(mu_);
  if (records_.empty()) return std::nullopt;
  return records_.back();
}

std::vector<core::SnapshotMetrics> metricsBuffer::list() const {
  std::lock_guard lock(mu_);
  return newestFirst(records_);
}

}  // namespace ostrel::server
