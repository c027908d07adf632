#pragma once
// The console program's commands. Each returns the process exit status: 0 success,
// 1 a failure reported through the logger, 2 a usage error.

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/terminal.h"
#include "cli/socket_filter.h"
#include "collector/socket_watch.h"
#include "core/types.h"
#include "server/config.h"

namespace ostrel::cli {

struct Console {
  std::ostream& out;
  std::ostream& err;
  // What out is: its width and colour for the tables; plain at full length by default.
  base::OutputTerminal terminal{};
};

using CaptureFn = std::function<base::Result<core::Snapshot>()>;

// Where the socket commands read the machine: its captures and the kernel's socket
// events. The program reads its own; tests hand the commands fixed machines.
struct SocketReader {
  CaptureFn capture;
  collector::EventSourceStart startEvents;
  collector::EventSourceStart startDestroyed;  // the notices a polling watch reads
};
SocketReader systemSocketReader();

int runMain(const std::vector<std::string>& args, Console console);
int runMain(const std::vector<std::string>& args, Console console, const SocketReader& reader);
void usage(std::ostream& out);
// "help": the usage lines, then every command's flags with an example of each.
void help(std::ostream& out);

int snapshotCmd(const std::vector<std::string>& args, Console console, const SocketReader& reader);
int watchCmd(const std::vector<std::string>& args, Console console, const SocketReader& reader);
// Lists what the history store kept, filtered as the engine's /api/history is.
int historyCmd(const std::vector<std::string>& args, Console console);

// The serve command's settings: flag defaults, then the -config file's values, then
// the flags given explicitly. An exit status instead when parsing ends the command:
// 0 after -h, 2 for a usage error, 1 when the file cannot be read (logged).
std::expected<server::Config, int> parseServeConfig(const std::vector<std::string>& args, Console console);
int serveCmd(const std::vector<std::string>& args, Console console);
// Builds the engine and serves until Ctrl+C or a termination signal.
int runServer(const server::Config& config, Console console);

// The "service" command: install, uninstall, start, stop, status and run the Windows
// service "Ostrel".
int serviceCmd(const std::vector<std::string>& args, Console console);
void serviceUsage(std::ostream& out);
int serviceInstallCmd(const std::vector<std::string>& args, Console console);
// The sub-commands the packages run (package-unit, package-config, package-purge);
// nothing when sub is none of them.
std::optional<int> servicePackageCmd(const std::string& sub, const std::vector<std::string>& args, Console console);
// The service's settings: its defaults with the -config file's values over them. An
// exit status instead when parsing ends the command, as for parseServeConfig.
std::expected<server::Config, int> parseServiceRunConfig(const std::vector<std::string>& args, Console console);

// Prints one record as JSON and a newline; false (after logging) when it cannot be encoded.
bool writeJson(const core::Snapshot& s, bool pretty, Console console);
bool writeJson(const core::Event& e, bool pretty, Console console);

// How the watch prints its events: JSON (compact or pretty) or a line for people each,
// only those whose socket the filter takes.
struct WatchPrinting {
  bool pretty = false;
  bool table = false;
  SocketFilter filter{};
};
// The watch: a first capture (its failure ends it with 1), then until ctx ends the
// kernel's changes as they come, or captures compared one with the next, printed as
// events. Returns 1 when an event cannot be printed, 0 when ctx ended.
int watchLoop(const base::Context& ctx, const collector::WatchSettings& settings, const WatchPrinting& printing,
              const CaptureFn& capture, Console console, const collector::EventSourceStart& start,
              const collector::EventSourceStart& startDestroyed = collector::startDestroyNotices);

}  // namespace ostrel::cli
