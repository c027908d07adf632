/*
 * Routes the console program's first argument to its command and prints the usage and help pages.
 * runMain passes the remaining arguments to the command named and returns its exit status; with no
 * arguments, or with an unknown command, it prints the usage lines and returns 2. help builds its
 * page by running each command's own -h and copying what it prints.
 */
#include <functional>
#include <ostream>
#include <sstream>

#include "cli/commands.h"

namespace ostrel::cli {

void usage(std::ostream& out) {
  out << "ostrel snapshot [-pretty] [-table [-wide]] [filters]\n"
         "ostrel watch [-interval 500ms] [-pretty] [-table] [filters]\n"
         "ostrel serve [-config ostrel.config.json] [-addr 127.0.0.1:8877] [-interval 500ms] [-history "
         "history.db|off]\n"
         "ostrel history [-history history.db] [-endpoints] [filters] [-since 24h] [-json|-ndjson]\n"
         "ostrel service install|uninstall|start|stop|status|run\n"
         "ostrel help\n"
         "filters: -listening -port N -proc NAME -pid N -scope all_interfaces|specific_interface|loopback|unknown "
         "-proto tcp|udp\n";
}

void help(std::ostream& out) {
  usage(out);
  // Each command's own flag list, as its -h prints it, so that this page cannot say
  // other than the commands do.
  SocketReader none;
  const std::function<void(Console)> lists[] = {
      [&](Console c) { snapshotCmd({"-h"}, c, none); },     [&](Console c) { watchCmd({"-h"}, c, none); },
      [](Console c) { (void)parseServeConfig({"-h"}, c); }, [](Console c) { historyCmd({"-h"}, c); },
      [](Console c) { serviceInstallCmd({"-h"}, c); },      [](Console c) { (void)parseServiceRunConfig({"-h"}, c); },
  };
  for (const auto& list : lists) {
    std::ostringstream text;
    // out and err both write to text, so a command's flag list reaches the page whichever stream
    // it uses.
    list({text, text});
    out << "\n" << text.str();
  }
}

int runMain(const std::vector<std::string>& args, Console console) {
  return runMain(args, console, systemSocketReader());
}

int runMain(const std::vector<std::string>& args, Console console, const SocketReader& reader) {
  if (args.empty()) {
    usage(console.out);
    return 2;
  }
  const std::string& command = args.front();
  // The command name is dropped; each command parses only its own flags.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "snapshot") return snapshotCmd(rest, console, reader);
  if (command == "watch") return watchCmd(rest, console, reader);
  if (command == "serve") return serveCmd(rest, console);
  if (command == "history") return historyCmd(rest, console);
  if (command == "service") return serviceCmd(rest, console);
  // The help words return 0, while an unknown command prints the same usage and returns 2.
  if (command == "help" || command == "-h" || command == "-help" || command == "--help") {
    help(console.out);
    return 0;
  }
  usage(console.out);
  return 2;
}

}  // namespace ostrel::cli
