#include <ostream>

#include "base/duration.h"
#include "base/flags.h"
#include "base/logger.h"
#include "base/ticker.h"
#include "cli/commands.h"
#include "collector/collect.h"
#include "core/diff.h"

namespace ostrel::cli {

int watchLoop(const base::Context& ctx, std::chrono::nanoseconds interval, bool pretty, core::Snapshot reference,
              const CaptureFn& capture, Console console) {
  base::Ticker ticker(interval);
  while (ticker.wait(ctx)) {
    auto next = capture();
    if (!next) {
      // Keep the last good capture as the reference, so nothing is lost across a failure.
      base::logLine(console.err, "snapshot failed: " + next.error().message());
      continue;
    }
    for (const auto& event : core::diff(reference, *next)) {
      if (!writeJson(event, pretty, console)) return 1;
    }
    reference = std::move(*next);
  }
  return 0;
}

int watchCmd(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("watch");
  auto* interval = flags.durationFlag("interval", std::chrono::milliseconds(500), "poll interval");
  bool* pretty = flags.boolFlag("pretty", false, "pretty-print JSON events");
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }
  if (interval->count() <= 0) {
    console.err << "invalid value \"" << base::formatDuration(*interval)
                << "\" for flag -interval: the poll interval must be positive\n"
                << flags.usageText();
    return 2;
  }
  auto ctx = base::Context::background();
  auto capture = [&] { return collector::captureSnapshot(ctx); };
  auto first = capture();
  if (!first) {
    base::logLine(console.err, first.error().message());
    return 1;
  }
  return watchLoop(ctx, *interval, *pretty, std::move(*first), capture, console);
}

}  // namespace ostrel::cli
