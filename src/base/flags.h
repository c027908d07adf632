#pragma once
// Command-line flags of every command: "-name value", "-name=value", "--name", boolean
// flags alone or with =true/=false; parsing stops at the first non-flag argument or
// after "--". Errors and the flag list read exactly as the users of the program see
// them in every command: an error names the flag and says how to see the list, and
// the list shows each flag with an example of its use.

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::base {

class FlagSet {
 public:
  // One defined flag; opaque outside flags.cpp.
  struct Flag;

  explicit FlagSet(std::string name);

  // The returned pointers stay valid for the FlagSet's life and hold the default
  // until parse() sets them.
  bool* boolFlag(const std::string& name, bool def, const std::string& help);
  std::string* stringFlag(const std::string& name, const std::string& def, const std::string& help);
  std::chrono::nanoseconds* durationFlag(const std::string& name, std::chrono::nanoseconds def,
                                         const std::string& help);
  // A flag that may be given again and again: every value, in the order given.
  std::vector<std::string>* listFlag(const std::string& name, const std::string& help);

  // The values a text or list flag takes; parse() refuses any other, and the flag list
  // shows them as the flag's value ("-proto tcp|udp").
  void choices(const std::string& name, std::vector<std::string> values);
  // A command line that uses the flag, shown under its help.
  void example(const std::string& name, std::string commandLine);

  enum class Outcome {
    ok,     // flags parsed; args() holds what follows them
    help,   // -h or -help (unless defined as flags): the flag list was printed; the caller ends with status 0
    error,  // the error and how to see the flag list were printed; the caller ends with status 2
  };
  // Parses args (without the command name); diagnostics go to `diagnostics`: the
  // flag list after -h, and for an error the error and how to see the list.
  Outcome parse(const std::vector<std::string>& args, std::ostream& diagnostics);

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // True when the flag was given on the command line.
  bool isSet(const std::string& name) const;

  // "Usage of <name>:" and every flag in name order, as -h prints it.
  std::string usageText() const;
  // A usage error found after parse() (a value out of range, flags that do not go
  // together), told as parse() tells its own: the message, then how to see the list.
  void reportError(std::ostream& diagnostics, const std::string& message) const;

 private:
  Flag& define(const std::string& name, const std::string& help);

  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;  // name order is the flag list's order
  std::vector<std::shared_ptr<Flag>> retired_;          // replaced by a later definition
  std::vector<std::string> rest_;
};

}  // namespace ostrel::base
