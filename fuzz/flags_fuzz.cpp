// The flag parser over any argument list: the input split at NUL bytes into
// arguments, parsed by a set that has every kind of flag the commands define. It must
// end in one of its three outcomes without crashing; help lists the flags, and an error
// says why and how to see them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() || size == 0) args.push_back(std::move(current));

  ostrel::base::FlagSet flags("serve");
  bool* once = flags.boolFlag("once", false, "capture once and exit");
  std::string* addr = flags.stringFlag("addr", "127.0.0.1:8877", "listen address");
  auto* interval = flags.durationFlag("interval", std::chrono::milliseconds(500), "event polling interval");
  flags.stringFlag("config", "", "JSON service config path");
  // A flag defined twice replaces the first definition.
  flags.boolFlag("v", false, "verbose");
  flags.durationFlag("v", std::chrono::seconds(1), "verbosity span");

  std::ostringstream diagnostics;
  auto outcome = flags.parse(args, diagnostics);
  switch (outcome) {
    case ostrel::base::FlagSet::Outcome::ok:
      // Every argument either was a flag or is left over, in order.
      if (flags.args().size() > args.size()) std::abort();
      (void)*once;
      (void)addr->size();
      (void)interval->count();
      break;
    case ostrel::base::FlagSet::Outcome::help:
      if (diagnostics.str().find("Usage of serve:") == std::string::npos) {
        std::fprintf(stderr, "help without the flag list: %s\n", diagnostics.str().c_str());
        std::abort();
      }
      break;
    case ostrel::base::FlagSet::Outcome::error: {
      // The reason first, then how to see the flags.
      const std::string text = diagnostics.str();
      const std::string hint = "\nRun \"ostrel-service serve -h\" to see every flag with an example.\n";
      if (text.size() <= hint.size() || !text.ends_with(hint)) {
        std::fprintf(stderr, "error without its reason and the way to the help: %s\n", text.c_str());
        std::abort();
      }
      break;
    }
  }
  (void)flags.isSet("addr");
  (void)flags.usageText();
  return 0;
}
