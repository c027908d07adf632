#pragma once
// The engine's history store as the engine sees it: opened at the start of serving,
// written through the store's writer, read under a lock of its own, or, when it cannot
// be had, the reason why (said in health; the engine runs on without it).

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "history/filters.h"
#include "history/records.h"
#include "history/store.h"
#include "history/writer.h"

namespace ostrel::server {

class EventBuffer;

class HistoryLog {
 public:
  enum class State { off, ok, degraded, unavailable };
  struct Status {
    State state = State::off;
    std::string path;
    std::string reason;
    int64_t notStored = 0;
    int64_t sizeBytes = 0;
  };

  HistoryLog();
  ~HistoryLog();

  // Opens the store at path ("off" for none) and starts the timeline from it; a store
  // that cannot be had is said in the timeline and the status, never an error.
  void open(const std::string& path, const history::Limits& limits, EventBuffer& timeline,
            std::function<void()> statusChanged);
  // Writes what is queued and closes the store.
  void close();

  bool writing() const;
  void enqueue(history::Batch batch);
  Status status() const;
  // Until what was enqueued so far is written.
  void flush();

  // The reads of the routes; "history is off" or "history is unavailable: ..." without a store.
  base::Result<history::Page<history::Entry>> entries(const history::Filters& f);
  base::Result<history::Page<history::Sighting>> sightings(const history::Filters& f);
  base::Result<std::vector<history::ListenerCounts>> listeners(base::Time since, base::Time until);

 private:
  template <class Fn>
  auto read(Fn&& fn) -> decltype(fn(std::declval<history::Store&>()));

  std::string path_;
  bool off_ = true;
  std::string unavailable_;  // why there is no store, when one was asked for
  // Lock order: writerMu_ alone; the writer's own lock is taken inside it (by enqueue).
  mutable std::shared_mutex writerMu_;  // guards writer_, which close() takes away
  std::unique_ptr<history::Writer> writer_;
  std::mutex readMu_;  // guards reader_: one SQLite connection for every reading route
  std::unique_ptr<history::Store> reader_;
};

}  // namespace ostrel::server
