#include <ostream>

#include "cli/commands.h"

namespace ostrel::cli {

void usage(std::ostream& out) {
  out << "ostrel snapshot [-pretty]\n"
         "ostrel watch [-interval 500ms] [-pretty]\n"
         "ostrel serve [-config ostrel.config.json] [-addr 127.0.0.1:8877] [-interval 500ms] [-history "
         "history.db|off]\n"
         "ostrel history [-history history.db] [-endpoints] [-port N] [-process NAME] [-since 24h] [-json|-ndjson]\n"
         "ostrel service install|uninstall|start|stop|status|run\n";
}

int runMain(const std::vector<std::string>& args, Console console) {
  if (args.empty()) {
    usage(console.out);
    return 2;
  }
  const std::string& command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "snapshot") return snapshotCmd(rest, console);
  if (command == "watch") return watchCmd(rest, console);
  if (command == "serve") return serveCmd(rest, console);
  if (command == "history") return historyCmd(rest, console);
  if (command == "service") return serviceCmd(rest, console);
  usage(console.out);
  return 2;
}

}  // namespace ostrel::cli
