/*
 * Watches the machine's sockets from the command line and prints each change as it happens.
 * watchCmd reads and checks the flags and hands the settings to watchLoop. watchLoop turns each
 * capture into a shared snapshot and runs collector::watchSockets with a ConsoleWatch as its
 * observer. ConsoleWatch prints the events the socket filter accepts, as table lines or as JSON,
 * and reports the collection mode on standard error. The exit status is 0 on success, 1 when the
 * watch or its output fails, and 2 for bad flags.
 */
#include <ostream>

#include "base/duration.h"
#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "cli/console_table.h"

namespace ostrel::cli {

namespace {

// Prints what the watch reports: every event the filter takes, and on standard error
// how it watches.
class ConsoleWatch final : public collector::WatchObserver {
 public:
  ConsoleWatch(const collector::WatchSettings& settings, const WatchPrinting& printing, Console console)
      : settings_(settings), printing_(printing), console_(console) {}

  // Set to 1 when a JSON write or the first capture fails. watchLoop returns it only when
  // watchSockets itself succeeds.
  int status = 0;

  // The snapshot is not used. On the first batch the pending mode line is printed before any
  // event.
  bool changes(std::vector<core::Event>& events, const core::Snapshot*, bool first) override {
    if (first) sayMode();
    const TableStyle style{console_.terminal.width, false, console_.terminal.colour};
    for (const auto& event : events) {
      // Events the filter rejects are skipped without a trace.
      if (!printing_.filter.matches(event.socket)) continue;
      if (printing_.table) {
        console_.out << formatWatchLine(event, style);
      } else if (!writeJson(event, printing_.pretty, console_)) {
        // Returns false at once: events after the one that failed in this batch are not written.
        status = 1;
        return false;
      }
    }
    console_.out.flush();
    return true;
  }

  bool captureFailed(const base::Error& error, bool first) override {
    // A failed first capture leaves no reference to compare against, so it ends the watch with
    // status 1.
    if (first) {
      sayMode();
      base::logLine(console_.err, error.message());
      status = 1;
      return false;
    }
    // The last good capture stays the reference, so nothing is lost across a failure.
    base::logLine(console_.err, "snapshot failed: " + error.message());
    return true;
  }

  // Said once the first capture is taken, so that the line also tells the user (and a
  // script) that everything from then on is reported; a socket opened before it is part
  // of that first capture, the reference, and has no event. Later changes are said at once.
  void modeChanged(const collector::CollectorStatus& status) override {
    if (status.mode == collector::CollectorMode::events) {
      mode_ = "watching with the kernel's socket events, reconciled by a capture every " +
              base::formatDuration(settings_.reconcileInterval);
    } else {
      mode_ = "polling every " + base::formatDuration(settings_.pollInterval) + ": " + status.reason + "; " +
              collector::destroyNoticesText(status);
    }
    // Before the first capture the text waits in mode_ and sayMode prints it. Afterwards each new
    // mode is printed at once.
    if (started_) sayMode();
  }

  void changesLost(uint64_t count, uint64_t total) override {
    base::logLine(console_.err, "the kernel could not tell " + std::to_string(count) + " socket changes (" +
                                    std::to_string(total) + " lost in all); the next capture reconciles them");
  }

 private:
  // Clearing mode_ keeps the same line from being printed twice. For example, a mode set before
  // the first capture is printed by the first changes() call and then emptied.
  void sayMode() {
    started_ = true;
    if (!mode_.empty()) base::logLine(console_.err, mode_);
    mode_.clear();
  }

  std::string mode_;
  bool started_ = false;
  // Held by reference, so the settings and printing passed in must outlive this observer.
  // watchLoop keeps them alive for the whole watch.
  const collector::WatchSettings& settings_;
  const WatchPrinting& printing_;
  Console console_;
};

}  // namespace

int watchLoop(const base::Context& ctx, const collector::WatchSettings& settings, const WatchPrinting& printing,
              const CaptureFn& capture, Console console, const collector::EventSourceStart& start,
              const collector::EventSourceStart& startDestroyed) {
  ConsoleWatch watch(settings, printing, console);
  // Captures capture by reference. An empty adjust leaves the snapshot as captured, and a capture
  // error is passed on as a failure.
  collector::WatchCapture keep =
      [&](const collector::SnapshotAdjust& adjust) -> base::Result<std::shared_ptr<const core::Snapshot>> {
    auto next = capture();
    if (!next) return base::fail(next.error());
    if (adjust) adjust(*next);
    return std::make_shared<const core::Snapshot>(std::move(*next));
  };
  auto watched = collector::watchSockets(ctx, settings, keep, watch, start, startDestroyed);
  // When watchSockets fails, the result is 1 whatever the observer recorded.
  return watched ? watch.status : 1;
}

int watchCmd(const std::vector<std::string>& args, Console console, const SocketReader& reader) {
  base::FlagSet flags("watch");
  auto* interval = flags.durationFlag("interval", std::chrono::milliseconds(500), "poll interval");
  flags.example("interval", "ostrel-service watch -interval 2s");
  auto* reconcile = flags.durationFlag("reconcile-interval", std::chrono::seconds(2),
                                       "capture interval while the kernel's socket events run");
  flags.example("reconcile-interval", "ostrel-service watch -reconcile-interval 10s");
  bool* kernelEvents = flags.boolFlag("kernel-events", true, "use the kernel's socket events where it has them");
  flags.example("kernel-events", "ostrel-service watch -kernel-events=false");
  bool* pretty = flags.boolFlag("pretty", false, "pretty-print JSON events");
  flags.example("pretty", "ostrel-service watch -pretty");
  bool* table = flags.boolFlag("table", false, "print one line per event for people instead of JSON");
  flags.example("table", "ostrel-service watch -table");
  // Adds the socket filter flags to the same set, so the one parse below reads them too.
  SocketFilterFlags filterFlags(flags, "watch -table");
  // Help returns 0 and a parse error returns 2, before any filter or value checks run.
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }
  WatchPrinting printing{*pretty, *table};
  if (!filterFlags.read(flags, console.err, printing.filter)) return 2;
  // Both durations must be above zero: "-interval 0s" or a negative value is reported and exits
  // with 2.
  for (auto [name, value] : {std::pair{"interval", *interval}, std::pair{"reconcile-interval", *reconcile}}) {
    if (value.count() <= 0) {
      flags.reportError(console.err, "invalid value \"" + base::formatDuration(value) + "\" for flag -" + name +
                                         ": the interval must be positive");
      return 2;
    }
  }
  // -pretty only shapes JSON, so it cannot be combined with table output.
  if (*pretty && *table) {
    flags.reportError(console.err, "flags -pretty and -table do not go together: -pretty is for JSON");
    return 2;
  }
  collector::WatchSettings settings{*interval, *reconcile, *kernelEvents};
  return watchLoop(base::Context::background(), settings, printing, reader.capture, console, reader.startEvents,
                   reader.startDestroyed);
}

}  // namespace ostrel::cli
