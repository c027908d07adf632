/*
 * Tests the command-line flag set: how its usage text is laid out, how parse walks an argument
 * list and fills the values it handed out when each flag was defined, what it leaves in args(),
 * and what it writes to the diagnostics stream. Every test defines its flags on a fresh FlagSet
 * before calling usageText or parse. parse reports ok, help or error as an Outcome. For help it
 * writes the usage text, and for error it writes one message line followed by a hint to run the
 * command with -h.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Outcome = FlagSet::Outcome;

// The name and kind go on one line and the help on the next, after four spaces and a tab. A
// duration's default is shown, but a boolean shows no kind, and a false default is left out.
TEST(FlagUsage, WatchFlagList) {
  FlagSet set("watch");
  set.durationFlag("interval", 500ms, "poll interval");
  set.boolFlag("pretty", false, "pretty-print JSON events");
  EXPECT_EQ(set.usageText(),
            "Usage of watch:\n"
            "  -interval duration\n"
            "    \tpoll interval (default 500ms)\n"
            "  -pretty\n"
            "    \tpretty-print JSON events\n");
}

// Each flag here shows a different rule for the kind word, the default or the placement of the
// help.
TEST(FlagUsage, EveryKindOfFlagAndDefault) {
  FlagSet set("service install");
  // Defined out of order: the list is sorted by name.
  set.boolFlag("verbose", true, "log more");
  set.stringFlag("token", "", "local action token");
  set.durationFlag("interval", 90s, "event polling interval");
  // A zero duration shows no default. Each line of a help with a newline gets its own indent and
  // tab.
  set.durationFlag("grace", 0s, "stop grace\nperiod");
  // A string default is printed in quotes with each backslash doubled, while an empty default
  // (token, config) prints none.
  set.stringFlag("baseline", "C:\\ProgramData\\Ostrel\\ostrel-baseline.json", "baseline snapshot path");
  set.stringFlag("addr", "127.0.0.1:8877", "listen address");
  // A backquoted word in the help replaces the kind word and loses its quotes in the help text.
  set.stringFlag("config", "", "read settings from `file`");
  // A one-letter name gets its help on the same line after a tab instead of on the next line.
  set.boolFlag("v", false, "short form");
  EXPECT_EQ(set.usageText(),
            "Usage of service install:\n"
            "  -addr string\n"
            "    \tlisten address (default \"127.0.0.1:8877\")\n"
            "  -baseline string\n"
            "    \tbaseline snapshot path (default \"C:\\\\ProgramData\\\\Ostrel\\\\ostrel-baseline.json\")\n"
            "  -config file\n"
            "    \tread settings from file\n"
            "  -grace duration\n"
            "    \tstop grace\n"
            "    \tperiod\n"
            "  -interval duration\n"
            "    \tevent polling interval (default 1m30s)\n"
            "  -token string\n"
            "    \tlocal action token\n"
            "  -v\tshort form\n"
            "  -verbose\n"
            "    \tlog more (default true)\n");
}

// The flags of the serve command, in a fresh set for every parse.
struct ServeFlags {
  FlagSet set{"serve"};
  // Members are initialised in declaration order, so set is already built when these definitions
  // run.
  std::string* addr = set.stringFlag("addr", "127.0.0.1:8877", "listen address");
  nanoseconds* interval = set.durationFlag("interval", 500ms, "event polling interval");
  bool* pretty = set.boolFlag("pretty", false, "pretty-print JSON");
};

// Holds one parse and what should follow it. The last three members default to serve's defaults,
// so a case lists values only up to the last one it changes.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;  // the error line; empty unless outcome is error
  std::vector<std::string> rest;
  std::string addr = "127.0.0.1:8877";
  nanoseconds interval = 500ms;
  bool pretty = false;
};

// A boolean never takes the next argument, so in "-pretty false" the "false" is left over. Parsing
// stops at the first non-flag, a lone "-" or an empty argument, and only the first "--" is
// consumed. On help, args holds what follows the help flag, and flags before it keep their values.
const ParseCase kParses[] = {
    {"nothing", {}, Outcome::ok, "", {}},
    {"bool alone", {"-pretty"}, Outcome::ok, "", {}, "127.0.0.1:8877", 500ms, true},
    {"two hyphens", {"--pretty"}, Outcome::ok, "", {}, "127.0.0.1:8877", 500ms, true},
    {"bool takes no next argument", {"-pretty", "false"}, Outcome::ok, "", {"false"}, "127.0.0.1:8877", 500ms, true},
    {"value as next argument", {"-interval", "2s"}, Outcome::ok, "", {}, "127.0.0.1:8877", 2s},
    {"value after equals", {"-interval=1m30s"}, Outcome::ok, "", {}, "127.0.0.1:8877", 90s},
    {"two hyphens and equals", {"--addr=[::1]:9000"}, Outcome::ok, "", {}, "[::1]:9000"},
    {"value may look like a flag", {"-addr", "-pretty"}, Outcome::ok, "", {}, "-pretty"},
    {"empty value", {"-addr="}, Outcome::ok, "", {}, ""},
    {"equals inside the value", {"-addr=a=b"}, Outcome::ok, "", {}, "a=b"},
    {"later wins",
     {"-interval", "1s", "-pretty", "-interval=3s", "-pretty=false"},
     Outcome::ok,
     "",
     {},
     "127.0.0.1:8877",
     3s},
    {"stops at first non-flag",
     {"-pretty", "extra", "-interval", "2s"},
     Outcome::ok,
     "",
     {"extra", "-interval", "2s"},
     "127.0.0.1:8877",
     500ms,
     true},
    {"lone hyphen is an argument", {"-", "-pretty"}, Outcome::ok, "", {"-", "-pretty"}},
    {"empty argument is an argument", {"", "-pretty"}, Outcome::ok, "", {"", "-pretty"}},
    {"double hyphen consumed", {"--", "-pretty"}, Outcome::ok, "", {"-pretty"}},
    {"only the first double hyphen consumed",
     {"-pretty", "--", "--"},
     Outcome::ok,
     "",
     {"--"},
     "127.0.0.1:8877",
     500ms,
     true},

    {"help", {"-h"}, Outcome::help, "", {}},
    {"long help", {"-help"}, Outcome::help, "", {}},
    {"help with two hyphens", {"--help"}, Outcome::help, "", {}},
    {"help after a flag",
     {"-pretty", "-h", "-interval=1s"},
     Outcome::help,
     "",
     {"-interval=1s"},
     "127.0.0.1:8877",
     500ms,
     true},

    {"undefined", {"-x"}, Outcome::error, "flag provided but not defined: -x", {}},
    {"undefined with value", {"--x=1"}, Outcome::error, "flag provided but not defined: -x", {}},
    {"names are case-sensitive", {"-Pretty"}, Outcome::error, "flag provided but not defined: -Pretty", {}},
    {"stops at the error", {"-x", "-pretty"}, Outcome::error, "flag provided but not defined: -x", {}},
    {"missing value", {"-interval"}, Outcome::error, "flag needs an argument: -interval", {}},
    {"bad span", {"-interval", "abc"}, Outcome::error, R"(invalid value "abc" for flag -interval: parse error)", {}},
    {"empty span", {"-interval="}, Outcome::error, R"(invalid value "" for flag -interval: parse error)", {}},
    {"span needs a unit", {"-interval=5"}, Outcome::error, R"(invalid value "5" for flag -interval: parse error)", {}},
    {"value quoted with escapes",
     {"-interval", "a\"b\\\n"},
     Outcome::error,
     R"(invalid value "a\"b\\\n" for flag -interval: parse error)",
     {}},
    {"bad bool", {"-pretty=x"}, Outcome::error, R"(invalid boolean value "x" for -pretty: parse error)", {}},
    {"yes is not a bool",
     {"-pretty=yes"},
     Outcome::error,
     R"(invalid boolean value "yes" for -pretty: parse error)",
     {}},
    {"empty bool", {"-pretty="}, Outcome::error, R"(invalid boolean value "" for -pretty: parse error)", {}},
    {"three hyphens", {"---x"}, Outcome::error, "bad flag syntax: ---x", {}},
    {"equals first", {"-=x"}, Outcome::error, "bad flag syntax: -=x", {}},
    {"equals first after two hyphens", {"--=x"}, Outcome::error, "bad flag syntax: --=x", {}},
};

// Each case gets its own ServeFlags, so no value carries over. The ASSERT on the outcome ends the
// whole test at the first mismatch, because the later checks mean nothing without it.
TEST(FlagParse, ValuesLeftoversAndMessages) {
  for (const auto& c : kParses) {
    SCOPED_TRACE(c.name);
    ServeFlags flags;
    std::ostringstream diagnostics;
    ASSERT_EQ(flags.set.parse(c.args, diagnostics), c.outcome);
    EXPECT_EQ(*flags.addr, c.addr);
    // Values are checked for every outcome, so an error at the first argument must leave all
    // defaults untouched.
    EXPECT_EQ(flags.interval->count(), c.interval.count());
    EXPECT_EQ(*flags.pretty, c.pretty);
    switch (c.outcome) {
      case Outcome::ok:
        EXPECT_EQ(diagnostics.str(), "");
        EXPECT_EQ(flags.set.args(), c.rest);
        break;
      case Outcome::help:
        // A help request writes exactly the usage text and nothing else.
        EXPECT_EQ(diagnostics.str(), flags.set.usageText());
        EXPECT_EQ(flags.set.args(), c.rest);
        break;
      case Outcome::error:
        // The hint names the set, "serve", after the program name "ostrel-service".
        EXPECT_EQ(diagnostics.str(),
                  c.message + "\nRun \"ostrel-service serve -h\" to see every flag with an example.\n");
        break;
    }
  }
}

// A flag given again and again keeps every value; one with choices takes only those; the
// list shows the choices as the value and an example under the help.
TEST(FlagParse, ListsChoicesAndExamples) {
  FlagSet set("snapshot");
  // A list flag collects every value it is given. Its backquoted N becomes the value word in the
  // usage text.
  auto* ports = set.listFlag("port", "only port `N`");
  set.example("port", "ostrel-service snapshot -port 22");
  std::string* proto = set.stringFlag("proto", "", "only this protocol");
  // With choices, the usage text shows them joined by "|" in place of the kind.
  set.choices("proto", {"tcp", "udp"});
  set.example("proto", "ostrel-service snapshot -proto udp");
  EXPECT_EQ(set.usageText(),
            "Usage of snapshot:\n"
            "  -port N\n"
            "    \tonly port N\n"
            "    \texample: ostrel-service snapshot -port 22\n"
            "  -proto tcp|udp\n"
            "    \tonly this protocol\n"
            "    \texample: ostrel-service snapshot -proto udp\n");
  std::ostringstream diagnostics;
  // Both value forms append to the list, in order, and a repeated value is kept.
  ASSERT_EQ(set.parse({"-port", "22", "-proto=udp", "--port=443", "-port", "22"}, diagnostics), Outcome::ok);
  EXPECT_EQ(*ports, (std::vector<std::string>{"22", "443", "22"}));
  EXPECT_EQ(*proto, "udp");
  // Choices are matched exactly: another word, a different case or an empty value is an error
  // listing the choices.
  for (const char* bad : {"icmp", "TCP", ""}) {
    SCOPED_TRACE(bad);
    FlagSet again("snapshot");
    again.stringFlag("proto", "", "only this protocol");
    again.choices("proto", {"tcp", "udp"});
    std::ostringstream said;
    EXPECT_EQ(again.parse({std::string("-proto=") + bad}, said), Outcome::error);
    EXPECT_EQ(said.str(), "invalid value \"" + std::string(bad) +
                              "\" for flag -proto: must be tcp or udp\nRun \"ostrel-service snapshot -h\" to see every "
                              "flag with an example.\n");
  }
}

TEST(FlagParse, BooleanSpellings) {
  // Only 1 and 0, t and f in either case, and true or false in lower, upper or capitalised form
  // are accepted.
  const std::pair<const char*, bool> spellings[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : spellings) {
    SCOPED_TRACE(text);
    FlagSet set("snapshot");
    // The default is the opposite of the expected value, so a parse that leaves the flag untouched
    // fails the check.
    bool* pretty = set.boolFlag("pretty", !want, "pretty-print JSON");
    std::ostringstream diagnostics;
    ASSERT_EQ(set.parse({std::string("-pretty=") + text}, diagnostics), Outcome::ok) << diagnostics.str();
    EXPECT_EQ(*pretty, want);
  }
  // Mixed case, other words, other numbers and surrounding spaces are all rejected.
  for (const char* text : {"tRUE", "yes", "on", "2", " true"}) {
    SCOPED_TRACE(text);
    FlagSet set("snapshot");
    set.boolFlag("pretty", false, "pretty-print JSON");
    std::ostringstream diagnostics;
    EXPECT_EQ(set.parse({std::string("-pretty=") + text}, diagnostics), Outcome::error);
  }
}

TEST(FlagParse, IsSetOnlyForFlagsGiven) {
  ServeFlags flags;
  std::ostringstream diagnostics;
  // Given with its default value still counts as given: serve lets such a flag win over the file.
  ASSERT_EQ(flags.set.parse({"-addr", "127.0.0.1:8877", "-pretty=false"}, diagnostics), Outcome::ok);
  EXPECT_TRUE(flags.set.isSet("addr"));
  EXPECT_TRUE(flags.set.isSet("pretty"));
  // A flag is set only when it appears in the arguments. An undefined name gives false instead of
  // an error.
  EXPECT_FALSE(flags.set.isSet("interval"));
  EXPECT_FALSE(flags.set.isSet("nonexistent"));
}

TEST(FlagParse, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("tool");
  // Defining "h" takes -h away from the built-in help request.
  bool* h = set.boolFlag("h", false, "hex output");
  std::ostringstream diagnostics;
  EXPECT_EQ(set.parse({"-h"}, diagnostics), Outcome::ok);
  EXPECT_TRUE(*h);
  EXPECT_EQ(diagnostics.str(), "");
  // -help stays the built-in request for the flag list.
  EXPECT_EQ(set.parse({"-help"}, diagnostics), Outcome::help);
  // The one-letter "h" puts its help on the same line as its name.
  EXPECT_EQ(diagnostics.str(), "Usage of tool:\n  -h\thex output\n");
}

}  // namespace
}  // namespace ostrel::base
