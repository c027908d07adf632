/*
 * Reads the system's sockets once and prints them. The command checks its flags and filters, takes
 * one capture through the given reader and drops the sockets the filter rejects. It then writes
 * either JSON or a table sized to the terminal.
 */
#include <ostream>

#include "base/flags.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "cli/console_table.h"
#include "cli/socket_filter.h"
#include "collector/collect.h"

namespace ostrel::cli {

SocketReader systemSocketReader() {
  // The capture runs on a background context, so nothing here can cancel it.
  return {[] { return collector::captureSnapshot(base::Context::background()); }, collector::startSocketEvents,
          collector::startDestroyNotices};
}

int snapshotCmd(const std::vector<std::string>& args, Console console, const SocketReader& reader) {
  base::FlagSet flags("snapshot");
  bool* pretty = flags.boolFlag("pretty", false, "pretty-print JSON");
  flags.example("pretty", "ostrel-service snapshot -pretty");
  bool* table = flags.boolFlag("table", false, "print aligned columns for people instead of JSON");
  flags.example("table", "ostrel-service snapshot -table");
  bool* wide = flags.boolFlag("wide", false, "with -table: add the executable's path and the device");
  flags.example("wide", "ostrel-service snapshot -table -wide");
  SocketFilterFlags filterFlags(flags, "snapshot -table");
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }
  SocketFilter filter;
  if (!filterFlags.read(flags, console.err, filter)) return 2;
  // -wide and -pretty each belong to one output form, so pairing either with the other form is a
  // usage error, status 2.
  if (*wide && !*table) {
    flags.reportError(console.err, "flag -wide needs -table");
    return 2;
  }
  if (*pretty && *table) {
    flags.reportError(console.err, "flags -pretty and -table do not go together: -pretty is for JSON");
    return 2;
  }
  auto snap = reader.capture();
  if (!snap) {
    base::logLine(console.err, snap.error().message());
    return 1;
  }
  // Counted before filtering so the table can report the captured count beside the ones it shows.
  size_t total = snap->sockets.size();
  // The metrics stay the capture's own: a filter picks the sockets shown, not what was read.
  if (filter.any()) std::erase_if(snap->sockets, [&](const core::Socket& s) { return !filter.matches(s); });
  // A failed JSON write gives status 1.
  if (!*table) return writeJson(*snap, *pretty, console) ? 0 : 1;
  TableStyle style{console.terminal.width, *wide, console.terminal.colour};
  console.out << formatSocketTable(std::move(snap->sockets), total, style);
  console.out.flush();
  return 0;
}

}  // namespace ostrel::cli
