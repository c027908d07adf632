#include "history/writer.h"

#include <chrono>

#ifdef __linux__
#include <pthread.h>
#endif

#include "base/time.h"

namespace ostrel::history {

namespace {

// How long a failing store rests before the next try, and how often open sightings
// are marked as still seen.
constexpr auto kRetryAfter = std::chrono::seconds(1);
constexpr auto kTouchEvery = std::chrono::seconds(60);
// Pruning steps after one round: enough to keep up with a flood, few enough that the
// next round is not held up for long.
constexpr int kPruneStepsPerRound = 16;
// The age limit is counted in days: looking for what outlived it every few seconds is
// soon enough. The size is looked at after every round, since a flood fills it fast.
constexpr auto kAgeCheckEvery = std::chrono::seconds(10);

}  // namespace

Writer::Writer(std::unique_ptr<Store> store, Limits limits, Notice notice, std::function<void()> statusChanged,
               size_t queueLimit)
    : store_(std::move(store)),
      limits_(limits),
      notice_(std::move(notice)),
      statusChanged_(std::move(statusChanged)),
      queueLimit_(queueLimit) {
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Writer::enqueue(Batch batch) {
  if (batch.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queuedItems_ + batch.items() > queueLimit_) {
      status_.notStored += static_cast<int64_t>(batch.items());
      unreported_ += static_cast<int64_t>(batch.items());
      return;
    }
    queuedItems_ += batch.items();
    queue_.push_back(std::move(batch));
    ++enqueued_;
  }
  wake_.notify_one();
}

WriterStatus Writer::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Writer::flush() {
  std::unique_lock lock(mu_);
  uint64_t target = enqueued_;
  written_.wait(lock, [&] { return finished_ >= target || stopping_; });
}

void Writer::run() {
#ifdef __linux__
  // Its own name in top -H and /proc/PID/task/TID/comm, so that its share of the
  // engine's CPU can be told from the sampler's.
  pthread_setname_np(pthread_self(), "ostrel-history");
#endif
  auto lastTouch = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    // A degraded store is tried again after a rest, not at every new batch.
    auto rest = status_.degraded ? kRetryAfter : kTouchEvery;
    wake_.wait_for(lock, rest, [&] { return stopping_ || (!queue_.empty() && !status_.degraded); });
    bool stop = stopping_;
    std::deque<Batch> round;
    round.swap(queue_);
    size_t items = queuedItems_;
    queuedItems_ = 0;
    uint64_t taken = enqueued_;
    lock.unlock();

    if (!round.empty()) writeRound(round);
    if (std::chrono::steady_clock::now() - lastTouch >= kTouchEvery) {
      lastTouch = std::chrono::steady_clock::now();
      (void)store_->touchOpenSightings(base::nowUtc());
    }
    prune();

    lock.lock();
    if (!round.empty()) {
      // Not written: back to the front, before what came meanwhile, for the next try.
      queuedItems_ += items;
      while (!round.empty()) {
        queue_.push_front(std::move(round.back()));
        round.pop_back();
      }
      if (stop) {
        status_.notStored += static_cast<int64_t>(queuedItems_);
        queue_.clear();
        queuedItems_ = 0;
      }
    } else {
      finished_ = std::max(finished_, taken);
    }
    written_.notify_all();
    if (stop) {
      lock.unlock();
      (void)store_->closeOpenSightings(base::nowUtc());
      lock.lock();
      finished_ = enqueued_;
      written_.notify_all();
      return;
    }
  }
}

void Writer::writeRound(std::deque<Batch>& round) {
  // One transaction for everything that waited: one capture's batch in the usual case,
  // more when the store was slow or resting.
  Batch all;
  for (auto& b : round) {
    std::move(b.records.begin(), b.records.end(), std::back_inserter(all.records));
    std::move(b.events.begin(), b.events.end(), std::back_inserter(all.events));
    std::move(b.counts.begin(), b.counts.end(), std::back_inserter(all.counts));
    if (!b.present.empty()) {
      all.present = std::move(b.present);
      all.presentAt = b.presentAt;
    }
  }
  round.clear();
  base::Status written = store_->write(all);
  // Kept whole for the next try when it failed.
  if (!written) round.push_back(std::move(all));

  std::string reason;
  bool changed = false;
  bool recovered = false;
  int64_t lost = 0;
  {
    std::lock_guard lock(mu_);
    if (written) {
      recovered = status_.degraded;
      changed = status_.degraded;
      status_.degraded = false;
      status_.reason.clear();
      lost = std::exchange(unreported_, 0);
    } else if (!status_.degraded) {
      status_.degraded = true;
      status_.reason = written.error().message();
      reason = status_.reason;
      changed = true;
    }
  }
  if (changed && statusChanged_) statusChanged_();
  if (!reason.empty() && notice_) {
    notice_("High", "History store is degraded: " + reason + ". Records are kept in memory and written once it can.");
  }
  if (recovered && notice_) notice_("Info", "History store writes again.");
  if (lost > 0 && notice_) {
    notice_("High", "history fell behind: " + std::to_string(lost) + " events were not stored");
  }
}

void Writer::prune() {
  {
    std::lock_guard lock(mu_);
    if (status_.degraded) return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - lastAgeCheck_ >= kAgeCheckEvery) {
    lastAgeCheck_ = now;
    ageDue_ = true;
  }
  for (int step = 0; step < kPruneStepsPerRound; ++step) {
    auto more = store_->pruneStep(limits_, base::nowUtc(), ageDue_);
    if (!more) break;
    // Once a step finds nothing, the old have gone; until then the next round goes on.
    if (!*more) {
      ageDue_ = false;
      break;
    }
  }
  // The journal counts against the limit too: past its allowance it is folded back.
  (void)store_->foldJournal(journalAllowance(limits_.maxBytes));
}

}  // namespace ostrel::history
