#pragma once
// The store's writer: batches come in through a bounded queue without ever waiting, and
// one thread writes them, a transaction per round, pruning a step at a time between
// rounds. What the queue cannot take is counted and said, never dropped in silence.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "history/records.h"
#include "history/store.h"

namespace ostrel::history {

struct WriterStatus {
  bool degraded = false;
  std::string reason;     // why writes fail; empty while they succeed
  int64_t notStored = 0;  // items the queue could not take since the engine began
};

class Writer {
 public:
  // A timeline record the writer asks its owner to add (about itself).
  using Notice = std::function<void(const std::string& severity, const std::string& message)>;

  static constexpr size_t kDefaultQueueLimit = 50000;

  Writer(std::unique_ptr<Store> store, Limits limits, Notice notice, std::function<void()> statusChanged,
         size_t queueLimit = kDefaultQueueLimit);
  // Writes what is queued and ends the thread.
  ~Writer();

  // Takes the batch unless the queue is full; then its items are counted as not stored.
  void enqueue(Batch batch);
  WriterStatus status() const;
  // Until everything enqueued before the call is written (or has failed): for tests and
  // for readers that must see their own writes.
  void flush();

 private:
  void run();
  void writeRound(std::deque<Batch>& round);
  void prune();

  std::unique_ptr<Store> store_;
  Limits limits_;
  // The writer thread's own: when it last looked for entries past the age limit, and
  // whether some may still be there.
  std::chrono::steady_clock::time_point lastAgeCheck_{};
  bool ageDue_ = true;
  Notice notice_;
  std::function<void()> statusChanged_;
  size_t queueLimit_;

  mutable std::mutex mu_;  // guards everything below; never held while writing
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Batch> queue_;
  size_t queuedItems_ = 0;
  uint64_t enqueued_ = 0;  // rounds of batches taken in and finished, for flush()
  uint64_t finished_ = 0;
  bool stopping_ = false;
  WriterStatus status_;
  int64_t unreported_ = 0;  // counted but not yet said in the timeline

  std::thread thread_;
};

}  // namespace ostrel::history
