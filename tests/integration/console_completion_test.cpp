// The bash completion the package installs, run by bash itself, against the program's
// own help: the same commands, every command's flags, and the words of the flags that
// take one of a few, so that the completion cannot fall behind the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/child_posix.h"

using ostrel::testing::runProgram;
using ostrel::testing::RunResult;

namespace {

using Words = std::set<std::string>;

// What the completion offers after `words` and a last word `typed`.
Words complete(const std::vector<std::string>& words, const std::string& typed = "") {
  std::string line = "ostrel-service";
  for (const auto& w : words) line += " '" + w + "'";
  line += " '" + typed + "'";
  std::string script = "set -u; source '" + std::string(OSTREL_COMPLETION_FILE) +
                       "'; complete -p ostrel-service >&2; COMP_WORDS=(" + line +
                       "); COMP_CWORD=" + std::to_string(words.size() + 1) +
                       "; _ostrel_service; printf '%s\\n' \"${COMPREPLY[@]}\"";
  RunResult r = runProgram({"/bin/bash", "--norc", "--noprofile", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "complete -o default -F _ostrel_service ostrel-service\n");
  Words out;
  std::istringstream lines(r.out);
  for (std::string w; std::getline(lines, w);) {
    if (!w.empty()) out.insert(w);
  }
  return out;
}

struct FlagList {
  Words names;
  std::vector<std::pair<std::string, Words>> choices;  // flags shown with "a|b" values
};

FlagList flagsOf(std::vector<std::string> command) {
  command.insert(command.begin(), OSTREL_SERVICE_BIN);
  command.push_back("-h");
  RunResult r = runProgram(command);
  EXPECT_EQ(r.status, 0) << r.err;
  FlagList list;
  // A flag's line: two spaces, the flag, and after a space the kind or words of its value.
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    size_t space = line.find(' ', 2);
    std::string flag = line.substr(2, space == std::string::npos ? std::string::npos : space - 2);
    list.names.insert(flag);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (value.find('|') == std::string::npos) continue;
    Words words;
    std::stringstream parts(value);
    for (std::string w; std::getline(parts, w, '|');) words.insert(w);
    list.choices.emplace_back(flag, words);
  }
  return list;
}

TEST(BashCompletion, CommandsAsTheUsageLinesHaveThem) {
  RunResult usage = runProgram({OSTREL_SERVICE_BIN});
  Words commands, subcommands;
  std::istringstream lines(usage.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("ostrel ")) continue;
    std::string command = line.substr(7, line.find(' ', 7) - 7);
    commands.insert(command);
    if (command != "service") continue;
    std::stringstream parts(line.substr(15));  // "ostrel service install|uninstall|..."
    for (std::string w; std::getline(parts, w, '|');) subcommands.insert(w);
  }
  ASSERT_GE(commands.size(), 6u) << usage.out;
  EXPECT_EQ(complete({}), commands);
  EXPECT_EQ(complete({}, "sn"), Words{"snapshot"});
  EXPECT_EQ(subcommands, (Words{"install", "uninstall", "start", "stop", "status", "run"}));
  EXPECT_EQ(complete({"service"}), subcommands);
}

TEST(BashCompletion, EveryCommandsFlagsAndTheirWords) {
  const std::vector<std::vector<std::string>> commands = {
      {"snapshot"}, {"watch"}, {"serve"}, {"history"}, {"service", "install"}, {"service", "run"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    FlagList flags = flagsOf(command);
    ASSERT_FALSE(flags.names.empty());
    EXPECT_EQ(complete(command), flags.names);
    EXPECT_EQ(complete(command, "-"), flags.names);
    for (const auto& [flag, words] : flags.choices) {
      std::vector<std::string> after = command;
      after.push_back(flag);
      EXPECT_EQ(complete(after), words) << flag;
    }
  }
  // After a flag that takes a port, a name or a path, no flags: bash completes file names.
  EXPECT_EQ(complete({"snapshot", "-port"}), Words{});
  EXPECT_EQ(complete({"snapshot", "-scope"}, "lo"), Words{"loopback"});
}

}  // namespace
