/*
 * Keeps the engine's recent timeline records and capture metrics in bounded, mutex-guarded vectors
 * that are stored oldest first and returned newest first. EventBuffer is seeded once by start with
 * the store's newest records and numbers new records from one shared id sequence. It can merge
 * repeats of one key within a minute into a single record. It hands each record it makes or
 * rewrites to the sink and observer after releasing its lock.
 */
#include "server/history.h"

#include <algorithm>

namespace ostrel::server {

namespace {

template <class T>
void appendBounded(std::vector<T>& items, T item, size_t limit) {
  items.push_back(std::move(item));
  // Overflow trims from the front, where the oldest items are: with limit 200, adding a 201st item
  // drops the first.
  if (items.size() > limit) items.erase(items.begin(), items.begin() + static_cast<long>(items.size() - limit));
}

template <class T>
std::vector<T> newestFirst(const std::vector<T>& items) {
  // Builds a reversed copy and leaves the stored order as it is.
  return std::vector<T>(items.rbegin(), items.rend());
}

}  // namespace

void writeTimelineRecord(base::JsonWriter& w, const TimelineRecord& r) {
  w.beginObject();
  w.member("atUtc", r.atUtc);
  w.key("data");
  // Empty data is written as JSON null; anything else is inserted as raw text, so it must already
  // be valid compact JSON.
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

void EventBuffer::start(std::vector<history::Record> newestFirst, int64_t lastId, Sink sink) {
  std::lock_guard lock(mu_);
  events_.clear();
  // The input comes newest first, so walking it backwards stores oldest first, as appendBounded
  // expects.
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    events_.push_back(TimelineRecord{it->at, std::move(it->message), std::move(it->severity), std::move(it->type),
                                     std::move(it->data), it->id});
  }
  // Only the newest limit_ records are kept, at the end of the vector.
  if (events_.size() > limit_) events_.erase(events_.begin(), events_.end() - static_cast<long>(limit_));
  // Ids never go backward: with lastId 41 the next record gets 42, unless nextId_ already stands
  // higher.
  nextId_ = std::max(nextId_, lastId + 1);
  sink_ = std::move(sink);
}

void EventBuffer::add(std::string type, std::string severity, std::string message, std::string data,
                      const std::string& coalesceKey) {
  history::Record stored;
  Sink sink;
  Observer observer;
  TimelineRecord observed;
  {
    std::lock_guard lock(mu_);
    const base::Time now = base::nowUtc();
    // Counts whole minutes since the epoch, so adds at 10:00:59 and 10:01:00 fall in different
    // minutes and are not merged.
    const int64_t minute = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count();
    TimelineRecord* counted = nullptr;
    int64_t seen = 0;
    if (!coalesceKey.empty()) {
      auto it = counted_.find(coalesceKey);
      if (it != counted_.end() && it->second.minute == minute) {
        // The merged record is looked up by id from the newest end. If it has already been pushed
        // out, a new record is made and the key's count restarts at 1.
        auto found = std::find_if(events_.rbegin(), events_.rend(),
                                  [&](const TimelineRecord& r) { return r.id == it->second.id; });
        if (found != events_.rend()) {
          counted = &*found;
          seen = ++it->second.count;
        }
      }
    }
    if (counted != nullptr) {
      // The message is rebuilt from the latest words each time, so the third add of a key in one
      // minute reads "<message> Seen 3 times this minute."; the time, type and id stay those of
      // the first add.
      counted->message = message + " Seen " + std::to_string(seen) + " times this minute.";
      counted->severity = std::move(severity);
      counted->data = std::move(data);
    } else {
      if (!coalesceKey.empty()) {
        // Keys of minutes gone by are dropped, so the map stays as small as one minute's kinds.
        if (counted_.size() >= 256) std::erase_if(counted_, [&](const auto& kv) { return kv.second.minute != minute; });
        counted_[coalesceKey] = Counted{nextId_, minute, 1};
      }
      appendBounded(
          events_,
          TimelineRecord{now, std::move(message), std::move(severity), std::move(type), std::move(data), nextId_++},
          limit_);
      counted = &events_.back();
    }
    // A merged record reaches the sink again under the id the sink already received.
    stored =
        history::Record{counted->id, counted->atUtc, counted->type, counted->severity, counted->message, counted->data};
    sink = sink_;
    observer = observer_;
    if (observer) observed = *counted;
  }
  // Sink and observer were copied under the lock and run after it is released, so they can call
  // back into this buffer without blocking on mu_.
  if (sink) sink(stored);
  if (observer) observer(observed);
}

void EventBuffer::setObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void EventBuffer::addForStoredEvent(std::string type, std::string severity, std::string message, int64_t id,
                                    base::Time at) {
  Observer observer;
  TimelineRecord observed;
  {
    std::lock_guard lock(mu_);
    // This record is not passed to the sink and has no data; its id and time come from the caller.
    appendBounded(events_, TimelineRecord{at, std::move(message), std::move(severity), std::move(type), {}, id},
                  limit_);
    observer = observer_;
    if (observer) observed = events_.back();
  }
  if (observer) observer(observed);
}

void EventBuffer::addRepeatable(std::string type, std::string severity, std::string message) {
  // Type and message together make the key, so the same message under two types is counted
  // separately.
  std::string key = type + "|" + message;
  add(std::move(type), std::move(severity), std::move(message), {}, key);
}

int64_t EventBuffer::reserveIds(int64_t n) {
  std::lock_guard lock(mu_);
  int64_t first = nextId_;
  // Reserving 3 when nextId_ is 42 returns 42 and leaves 45 for the next record.
  nextId_ += n;
  return first;
}

std::vector<TimelineRecord> EventBuffer::list() const {
  std::lock_guard lock(mu_);
  return newestFirst(events_);
}

void MetricsBuffer::add(core::SnapshotMetrics m) {
  std::lock_guard lock(mu_);
  appendBounded(records_, std::move(m), limit_);
}

std::optional<core::SnapshotMetrics> MetricsBuffer::last() const {
  std::lock_guard lock(mu_);
  // Empty until the first add.
  if (records_.empty()) return std::nullopt;
  return records_.back();
}

std::vector<core::SnapshotMetrics> MetricsBuffer::list() const {
  std::lock_guard lock(mu_);
  return newestFirst(records_);
}

}  // namespace ostrel::server
