/*
 * Owns the engine's history store. open sets up a writing connection and a separate reading
 * connection and hooks the timeline's sink to the writer's queue, or records why no store could be
 * had. Writes go through enqueue under a shared lock, reads go one at a time through read under
 * readMu_, and close tears both down, reader first.
 */
#include "server/history_log.h"

#include <filesystem>

#include "base/files.h"
#include "base/logger.h"
#include "server/history.h"

namespace ostrel::server {

namespace {
constexpr size_t kChartPoints = 500;
}

HistoryLog::HistoryLog() = default;
// close also runs on destruction, so a store left open is closed here.
HistoryLog::~HistoryLog() { close(); }

void HistoryLog::open(const std::string& path, const history::Limits& limits, EventBuffer& timeline,
                      std::function<void()> statusChanged) {
  path_ = path;
  // The literal path "off" turns the store off; the timeline still starts, empty and with no sink.
  off_ = path == "off";
  if (off_) {
    timeline.start({}, 0, nullptr);
    return;
  }
  // A failed step leaves writer_ and reader_ unset, and the notice added to the timeline has no
  // sink, so it stays in memory only.
  auto unavailable = [&](const base::Error& error) {
    unavailable_ = error.message();
    base::logLine("history: " + unavailable_);
    timeline.start({}, 0, nullptr);
    timeline.add("history", "Medium", "History store unavailable: " + unavailable_ + ". The engine runs without it.");
  };
  auto opened = history::Store::openForWriting(path, limits);
  if (!opened) return unavailable(opened.error());
  auto lastId = opened->store->lastId();
  auto newest = opened->store->timeline(timeline.limit());
  // The last id and the newest records both come from the writing connection before the store is
  // moved into the writer.
  if (!lastId || !newest) return unavailable(!lastId ? lastId.error() : newest.error());
  auto reader = history::Store::openForReading(path);
  if (!reader) return unavailable(reader.error());
  reader_ = std::move(*reader);
  std::unique_lock writerLock(writerMu_);
  writer_ = std::make_unique<history::Writer>(
      std::move(opened->store), limits,
      [&timeline](const std::string& severity, const std::string& message) {
        timeline.add("history", severity, message);
      },
      std::move(statusChanged));
  // Released before the timeline starts: the add below reaches enqueue through the sink, and
  // enqueue takes this same lock shared.
  writerLock.unlock();
  // From here on, each record the timeline makes or rewrites is queued as a one-record batch.
  timeline.start(std::move(*newest), *lastId, [this](const history::Record& r) {
    history::Batch batch;
    batch.records.push_back(r);
    enqueue(std::move(batch));
  });
  // Added after start so that this notice reaches the store too.
  if (opened->movedAside) timeline.add("history", "High", *opened->movedAside);
}

void HistoryLog::close() {
  // The reader goes first: the last connection to close folds the journal back into the
  // file, and only the writer's may.
  {
    std::lock_guard lock(readMu_);
    reader_.reset();
  }
  std::unique_ptr<history::Writer> writer;
  {
    std::unique_lock lock(writerMu_);
    writer = std::move(writer_);
  }
  // Outside the lock: the writer's last notices come back through enqueue.
  writer.reset();
}

bool HistoryLog::writing() const {
  std::shared_lock lock(writerMu_);
  // False when history is off, was unavailable, or after close.
  return writer_ != nullptr;
}

void HistoryLog::enqueue(history::Batch batch) {
  std::shared_lock lock(writerMu_);
  // A batch given when there is no writer is dropped without notice.
  if (writer_) writer_->enqueue(std::move(batch));
}

void HistoryLog::flush() {
  std::shared_lock lock(writerMu_);
  if (writer_) writer_->flush();
}

HistoryLog::Status HistoryLog::status() const {
  Status s;
  s.path = path_;
  if (off_) return s;
  std::shared_lock lock(writerMu_);
  if (!writer_) {
    s.state = State::unavailable;
    s.reason = unavailable_;
    return s;
  }
  auto w = writer_->status();
  s.state = w.degraded ? State::degraded : State::ok;
  s.reason = w.reason;
  s.notStored = w.notStored;
  // Adds up the database file and its "-wal" journal; a missing file adds nothing.
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(base::pathFromUtf8(path_ + suffix), ec);
    if (!ec) s.sizeBytes += static_cast<int64_t>(size);
  }
  return s;
}

template <class Fn>
auto HistoryLog::read(Fn&& fn) -> decltype(fn(std::declval<history::Store&>())) {
  // Off is checked before taking the lock; the missing reader is checked inside it, since close
  // may clear reader_ meanwhile.
  if (off_) return base::fail("history is off");
  std::lock_guard lock(readMu_);
  if (!reader_) return base::fail("history is unavailable: " + unavailable_);
  return fn(*reader_);
}

base::Result<history::Page<history::Entry>> HistoryLog::entries(const history::Filters& f) {
  return read([&](history::Store& s) { return s.entries(f); });
}

base::Result<history::Page<history::Sighting>> HistoryLog::sightings(const history::Filters& f) {
  return read([&](history::Store& s) { return s.sightings(f); });
}

base::Result<std::vector<history::ListenerCounts>> HistoryLog::listeners(base::Time since, base::Time until) {
  // kChartPoints, 500, is passed to the store as the point count.
  return read([&](history::Store& s) { return s.listeners(since, until, kChartPoints); });
}

}  // namespace ostrel::server
