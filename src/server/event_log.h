#pragma once
// The event log: every published event and timeline record as one JSON line in a file
// that log shippers read. Items come in through a bounded queue without waiting; one
// thread of its own formats and writes them, rotates the file by size, and says a
// failing write in its status and through a notice (the timeline), keeping the lines to
// write once it can. What the queue cannot take is counted and said, never dropped in
// silence.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "base/append_file.h"
#include "core/types.h"
#include "server/history.h"

namespace ostrel::server {

inline constexpr int64_t kDefaultEventsLogMaxMb = 64;
inline constexpr int64_t kDefaultEventsLogKeep = 5;

struct EventLogSettings {
  std::string path;
  int64_t maxBytes = kDefaultEventsLogMaxMb << 20;  // the file is rotated before it grows past this
  int64_t keep = kDefaultEventsLogKeep;             // rotated files kept: path.1 (newest) to path.<keep>
  size_t queueLimit = 20000;                        // lines waiting, queued or unwritten
  std::chrono::milliseconds retryAfter{1000};       // a failing file rests this long between tries
};

struct EventLogStatus {
  std::string path;
  bool failing = false;
  std::string reason;   // why writes fail; empty while they succeed
  int64_t written = 0;  // lines written since the engine began
  int64_t lost = 0;     // lines the queue could not take, or left unwritten at the end
};

class EventLog {
 public:
  using Notice = std::function<void(const std::string& severity, const std::string& message)>;
  // The latest capture, for telling accepted connections from opened ones; may be null.
  using Latest = std::function<std::shared_ptr<const core::Snapshot>()>;

  EventLog(EventLogSettings settings, std::string hostName, Latest latest, Notice notice,
           std::function<void()> statusChanged);
  // Writes what is queued (one try) and ends the thread.
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void add(const core::Event& event);
  void add(const TimelineRecord& record);
  EventLogStatus status() const;
  // Until everything added before the call is written, or has failed once.
  void flush();

 private:
  using Item = std::variant<core::Event, TimelineRecord>;
  void enqueue(Item item);
  void run();
  std::string format(const Item& item);
  // Writes the pending lines in order; false (the rest kept) when the file fails.
  bool writePending();
  base::Status rotate();
  void noteFailure(const std::string& reason);
  void noteSuccess();

  EventLogSettings settings_;
  std::string hostName_;
  Latest latest_;
  Notice notice_;
  std::function<void()> statusChanged_;

  // The thread's own.
  base::AppendFile file_;
  std::deque<std::string> pending_;
  std::shared_ptr<const core::Snapshot> listeningFrom_;
  std::set<int64_t> listening_;

  mutable std::mutex mu_;  // guards everything below; never held while writing
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Item> queue_;
  size_t backlog_ = 0;  // queued and pending lines
  uint64_t added_ = 0;  // items taken in, and those finished (written or failed once)
  uint64_t finished_ = 0;
  bool stopping_ = false;
  EventLogStatus status_;
  int64_t unreported_ = 0;  // lost but not yet said

  std::thread thread_;
};

}  // namespace ostrel::server
