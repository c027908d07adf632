/*
 * Defines command-line flags and parses argument lists against them. Each define call stores a
 * Flag in a name-ordered map and returns a pointer into that Flag, and parse() later writes
 * through that pointer. choices() and example() amend a flag that is already defined, found by
 * name, so they must be called after its definition. parse() walks the arguments up to the first
 * non-flag, keeps what remains for args(), and reports problems through reportError(), the same
 * wording callers use for their own checks. usageText() renders the map in name order for -h.
 */
#include "base/flags.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"

namespace ostrel::base {

// One flag's definition and its current value; only the value member matching kind is read or
// written, and given records that parse() accepted the flag at least once.
struct FlagSet::Flag {
  enum class Kind { boolean, text, span, list };
  Kind kind;
  std::string name;
  std::string help;
  std::string defaultText;  // the default as the flag list shows it
  bool boolValue = false;
  std::string textValue;
  std::chrono::nanoseconds spanValue{0};
  std::vector<std::string> listValue;
  std::vector<std::string> choices;  // empty: any value
  std::string example;
  bool given = false;
};

namespace {

using Flag = FlagSet::Flag;

// Accepts exactly these twelve spellings; anything else, including "yes" or "", is a parse error
// for a boolean given as -name=value.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Copies s, replacing each non-overlapping occurrence of from while scanning left to right;
// usageText uses it to indent every continuation line of a help text.
std::string replaceAll(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out += to;
  }
  out.append(s, start);
  return out;
}

// A help text may name the flag's value in back quotes ("read `file`"): that name is
// shown after the flag and the quotes are dropped. Otherwise the kind of value is shown.
std::pair<std::string, std::string> valueNameAndHelp(const Flag& flag) {
  // Choices take precedence over a back-quoted name: with choices tcp and udp the flag shows as
  // "-proto tcp|udp" and its help is printed unchanged.
  if (!flag.choices.empty()) {
    std::string names;
    for (const auto& choice : flag.choices) names += (names.empty() ? "" : "|") + choice;
    return {names, flag.help};
  }
  // A lone back quote with no partner stays in the help, and the kind's name is shown instead.
  size_t open = flag.help.find('`');
  if (open != std::string::npos) {
    size_t close = flag.help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = flag.help.substr(open + 1, close - open - 1);
      return {name, flag.help.substr(0, open) + name + flag.help.substr(close + 1)};
    }
  }
  switch (flag.kind) {
    case Flag::Kind::boolean:
      return {"", flag.help};
    case Flag::Kind::text:
    case Flag::Kind::list:
      return {"string", flag.help};
    case Flag::Kind::span:
      return {"duration", flag.help};
  }
  return {"value", flag.help};
}

// Decides whether usageText appends "(default ...)". It is left out when the default text is the
// kind's zero, so a list flag, whose defaultText is never set, never shows one.
bool defaultIsZero(const Flag& flag) {
  switch (flag.kind) {
    case Flag::Kind::boolean:
      return flag.defaultText == "false";
    case Flag::Kind::text:
    case Flag::Kind::list:
      return flag.defaultText.empty();
    case Flag::Kind::span:
      return flag.defaultText == "0s";
  }
  return true;
}

// Joins choices for an error message: {"tcp", "udp", "unix"} gives "tcp, udp or unix", two give
// "tcp or udp", and one is shown alone.
std::string joinedChoices(const std::vector<std::string>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += choices[i];
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// flags_ holds shared pointers, so replacing a map entry does not free a Flag whose member a
// caller already points at.
FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& help) {
  auto flag = std::make_shared<Flag>();
  flag->name = name;
  flag->help = help;
  // Defining a name twice is a slip of the program, not of its user: the later
  // definition wins, and the earlier value stays alive so its pointer never dangles.
  auto& slot = flags_[name];
  if (slot) retired_.push_back(slot);
  slot = flag;
  return *flag;
}

bool* FlagSet::boolFlag(const std::string& name, bool def, const std::string& help) {
  Flag& flag = define(name, help);
  flag.kind = Flag::Kind::boolean;
  flag.boolValue = def;
  flag.defaultText = def ? "true" : "false";
  return &flag.boolValue;
}

std::string* FlagSet::stringFlag(const std::string& name, const std::string& def, const std::string& help) {
  Flag& flag = define(name, help);
  flag.kind = Flag::Kind::text;
  flag.textValue = def;
  flag.defaultText = def;
  return &flag.textValue;
}

std::chrono::nanoseconds* FlagSet::durationFlag(const std::string& name, std::chrono::nanoseconds def,
                                                const std::string& help) {
  Flag& flag = define(name, help);
  flag.kind = Flag::Kind::span;
  flag.spanValue = def;
  flag.defaultText = formatDuration(def);
  return &flag.spanValue;
}

std::vector<std::string>* FlagSet::listFlag(const std::string& name, const std::string& help) {
  Flag& flag = define(name, help);
  flag.kind = Flag::Kind::list;
  return &flag.listValue;
}

// Choices or an example given for a name not yet defined are silently dropped.
void FlagSet::choices(const std::string& name, std::vector<std::string> values) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second->choices = std::move(values);
}

void FlagSet::example(const std::string& name, std::string commandLine) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second->example = std::move(commandLine);
}

void FlagSet::reportError(std::ostream& diagnostics, const std::string& message) const {
  diagnostics << message << "\nRun \"ostrel-service " << name_ << " -h\" to see every flag with an example.\n";
  diagnostics.flush();
}

bool FlagSet::isSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

std::string FlagSet::usageText() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [valueName, help] = valueNameAndHelp(*flag);
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter boolean keeps its help on the same line; all others indent it
    // below, four spaces then a tab so both 4- and 8-column tab stops align.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(help, "\n", "\n    \t");
    if (!defaultIsZero(*flag)) {
      line += " (default ";
      // Only text defaults are quoted, so spaces inside them stay visible; durations and booleans
      // print as they are.
      line += flag->kind == Flag::Kind::text ? quote(flag->defaultText) : flag->defaultText;
      line += ")";
    }
    if (!flag->example.empty()) line += "\n    \texample: " + flag->example;
    out += line;
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& diagnostics) {
  auto next = args.begin();
  // Every exit goes through finish, so args() holds the arguments from the current position on,
  // even after an error or -h.
  auto finish = [&](Outcome outcome) {
    rest_.assign(next, args.end());
    return outcome;
  };
  auto failure = [&](const std::string& message) {
    reportError(diagnostics, message);
    return finish(Outcome::error);
  };

  while (next != args.end()) {
    const std::string& arg = *next;
    // A lone "-" (standard input, by custom) is an argument, not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {
        ++next;  // "--" ends the flags and is itself dropped
        break;
      }
    }
    std::string name = arg.substr(hyphens);
    // Rejects "---x", "-=x" and "--=x" before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    // Advancing now keeps the flag itself out of rest_ on every later exit.
    ++next;

    bool hasValue = false;
    std::string value;
    // The search starts at 1 because a leading '=' was refused above. "-port=80" yields name
    // "port" and value "80"; "-name=" yields an empty value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Help is offered only for names that are not defined, so a program that defines h or help
      // gets them parsed as ordinary flags.
      if (name == "help" || name == "h") {
        diagnostics << usageText();
        diagnostics.flush();
        return finish(Outcome::help);
      }
      return failure("flag provided but not defined: -" + name);
    }
    Flag& flag = *found->second;

    if (flag.kind == Flag::Kind::boolean) {
      if (hasValue) {
        auto parsed = parseBool(value);
        if (!parsed) return failure("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        flag.boolValue = *parsed;
      } else {
        // A boolean never takes the following argument: in "-v false" the "false" ends flag
        // parsing and lands in args().
        flag.boolValue = true;
      }
    } else {
      // The next argument is taken as the value even when it starts with '-', so "-name -x" sets
      // name to "-x".
      if (!hasValue && next != args.end()) {
        value = *next++;
        hasValue = true;
      }
      if (!hasValue) return failure("flag needs an argument: -" + name);
      if (!flag.choices.empty() && std::find(flag.choices.begin(), flag.choices.end(), value) == flag.choices.end()) {
        return failure("invalid value " + quote(value) + " for flag -" + name + ": must be " +
                       joinedChoices(flag.choices));
      }
      if (flag.kind == Flag::Kind::text) {
        flag.textValue = value;
      } else if (flag.kind == Flag::Kind::list) {
        // Each occurrence appends, so "-tag a -tag b" gives {"a", "b"}; for text and duration
        // flags the last occurrence wins.
        flag.listValue.push_back(value);
      } else {
        auto span = parseDuration(value);
        if (!span) return failure("invalid value " + quote(value) + " for flag -" + name + ": parse error");
        flag.spanValue = *span;
      }
    }
    // Set only after the value was accepted, so a flag that fails does not count as given.
    flag.given = true;
  }
  return finish(Outcome::ok);
}

}  // namespace ostrel::base
