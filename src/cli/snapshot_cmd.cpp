#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "collector/collect.h"

namespace ostrel::cli {

int snapshotCmd(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("snapshot");
  bool* pretty = flags.boolFlag("pretty", false, "pretty-print JSON");
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }
  auto snap = collector::captureSnapshot(base::Context::background());
  if (!snap) {
    base::logLine(console.err, snap.error().message());
    return 1;
  }
  return writeJson(*snap, *pretty, console) ? 0 : 1;
}

}  // namespace ostrel::cli
