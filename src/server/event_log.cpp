/*
 * Runs one writer thread that drains a mutex-guarded queue of events and timeline records, formats
 * each item as a line, and appends the lines to a file rotated by size. add only queues and wakes
 * the thread. run swaps out the whole queue, formats and writes with the lock released, then
 * publishes how far it got so that flush can return. A failed write keeps the lines in pending_
 * and switches the thread to timed retries. The failure is reported once; the next success reports
 * the recovery and any lines lost in the meantime.
 */
#include "server/event_log.h"

#ifdef __linux__
#include <pthread.h>
#endif

#include "base/files.h"
#include "base/logger.h"
#include "server/event_log_lines.h"

namespace ostrel::server {

EventLog::EventLog(EventLogSettings settings, std::string hostName, Latest latest, Notice notice,
                   std::function<void()> statusChanged)
    : settings_(std::move(settings)),
      hostName_(std::move(hostName)),
      latest_(std::move(latest)),
      notice_(std::move(notice)),
      statusChanged_(std::move(statusChanged)) {
  status_.path = settings_.path;
  // Started last, once status_.path is set; thread_ is also the last member, so everything run
  // touches is already built.
  thread_ = std::thread([this] { run(); });
}

EventLog::~EventLog() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run cannot miss it between checking its predicate and waiting.
    // run then makes one final pass before returning, and join waits for that pass.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void EventLog::add(const core::Event& event) { enqueue(event); }
void EventLog::add(const TimelineRecord& record) { enqueue(record); }

void EventLog::enqueue(Item item) {
  {
    std::lock_guard lock(mu_);
    // backlog_ counts queued items and unwritten pending lines alike, so a failing file also stops
    // intake at queueLimit. Each refusal is kept in unreported_ until the next successful write
    // announces it.
    if (stopping_ || backlog_ >= settings_.queueLimit) {
      ++status_.lost;
      ++unreported_;
      return;
    }
    queue_.push_back(std::move(item));
    ++backlog_;
    ++added_;
  }
  wake_.notify_one();
}

EventLogStatus EventLog::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void EventLog::flush() {
  std::unique_lock lock(mu_);
  uint64_t target = added_;
  // Only items added before the call are waited for. run advances finished_ after every pass,
  // whether or not the write succeeded.
  written_.wait(lock, [&] { return finished_ >= target || stopping_; });
}

std::string EventLog::format(const Item& item) {
  if (const auto* record = std::get_if<TimelineRecord>(&item)) return eventLogLine(*record, hostName_);
  // The listening ports are worked out once per capture, not per event.
  auto latest = latest_ ? latest_() : nullptr;
  // Compared by pointer, so the port set is rebuilt only when a different snapshot object arrives.
  if (latest != listeningFrom_) {
    listeningFrom_ = latest;
    listening_ = latest ? listeningTcpPorts(*latest) : std::set<int64_t>{};
  }
  return eventLogLine(std::get<core::Event>(item), hostName_, listening_);
}

base::Status EventLog::rotate() {
  file_.close();
  const std::string& path = settings_.path;
  // path.<keep-1> over path.<keep>, ..., path over path.1: the oldest goes.
  for (int64_t i = settings_.keep - 1; i >= 0; --i) {
    std::string from = i == 0 ? path : path + "." + std::to_string(i);
    auto kind = base::pathKind(from);
    if (!kind) return base::fail(kind.error());
    if (*kind == base::PathKind::missing) continue;
    if (auto moved = base::replaceFile(from, path + "." + std::to_string(i + 1)); !moved) {
      return base::failWrapped("rotate " + from, moved.error());
    }
  }
  return {};
}

bool EventLog::writePending() {
  while (!pending_.empty()) {
    if (!file_.isOpen()) {
      auto opened = base::AppendFile::open(settings_.path);
      if (!opened) {
        noteFailure(opened.error().message());
        return false;
      }
      file_ = std::move(*opened);
    }
    // Rotation requires a non-empty file, so a line larger than maxBytes is still written on its
    // own into a fresh file. After a rotation the loop reopens path.
    if (file_.size() > 0 && file_.size() + static_cast<int64_t>(pending_.front().size()) > settings_.maxBytes) {
      if (auto rotated = rotate(); !rotated) {
        noteFailure(rotated.error().message());
        return false;
      }
      continue;
    }
    // As many whole lines as fit before the next rotation, in one write.
    std::string chunk;
    size_t lines = 0;
    int64_t room = settings_.maxBytes - file_.size();
    for (const auto& line : pending_) {
      // The first line is always taken. With maxBytes 100, a file size of 60 and lines of 30 and
      // 20 bytes, only the 30-byte line goes; the next pass finds 90 + 20 > 100 and rotates.
      if (lines > 0 && static_cast<int64_t>(chunk.size() + line.size()) > room) break;
      chunk += line;
      ++lines;
    }
    if (auto appended = file_.append(chunk); !appended) {
      // The file may have been removed or replaced under us: opened afresh next time.
      file_.close();
      noteFailure(appended.error().message());
      return false;
    }
    // Lines leave pending_ only after their append succeeded, so a failed write is retried with
    // the same lines in the same order.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(lines));
    {
      std::lock_guard lock(mu_);
      status_.written += static_cast<int64_t>(lines);
      backlog_ -= lines;
    }
    noteSuccess();
  }
  return true;
}

void EventLog::noteFailure(const std::string& reason) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Only the change into failing is logged and announced; later failures just replace the
    // reason.
    first = !status_.failing;
    status_.failing = true;
    status_.reason = reason;
  }
  if (!first) return;
  base::logLine("events log: " + reason);
  if (statusChanged_) statusChanged_();
  if (notice_) {
    notice_("High", "Event log write failed: " + reason + ". Lines wait in memory and are written once it can.");
  }
}

void EventLog::noteSuccess() {
  bool recovered = false;
  int64_t lost = 0;
  {
    std::lock_guard lock(mu_);
    recovered = std::exchange(status_.failing, false);
    status_.reason.clear();
    // Lost lines are announced in a single notice with their count, and only once a write has
    // succeeded again.
    lost = std::exchange(unreported_, 0);
  }
  if (recovered && statusChanged_) statusChanged_();
  if (recovered && notice_) notice_("Info", "Event log writes again.");
  if (lost > 0 && notice_) {
    notice_("High", "Event log fell behind: " + std::to_string(lost) + " lines were not written.");
  }
}

void EventLog::run() {
#ifdef __linux__
  // Linux caps thread names at 15 characters, which this name fills exactly.
  pthread_setname_np(pthread_self(), "ostrel-eventlog");
#endif
  std::unique_lock lock(mu_);
  for (;;) {
    if (status_.failing) {
      // While failing, the thread wakes only when the retry interval ends or on stop, so new items
      // collect in queue_ instead of triggering a retry on each add.
      wake_.wait_for(lock, settings_.retryAfter, [&] { return stopping_; });
    } else {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    }
    bool stop = stopping_;
    std::deque<Item> taken;
    // Taking the whole queue keeps the lock short, and enqueue can go on while this batch is
    // formatted and written.
    taken.swap(queue_);
    uint64_t through = added_;
    lock.unlock();

    for (const auto& item : taken) pending_.push_back(format(item));
    writePending();

    lock.lock();
    // Set even when writePending failed, so that flush returns after one try.
    finished_ = through;
    written_.notify_all();
    if (stop) {
      // Lines that could not be written at the end are lost, and counted so.
      status_.lost += static_cast<int64_t>(pending_.size());
      backlog_ = 0;
      pending_.clear();
      return;
    }
  }
}

}  // namespace ostrel::server
