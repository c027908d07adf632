#pragma once
// The filters of the socket commands (snapshot and watch), as flags by the same names
// the history command takes: -listening, -port N (again for more), -proc NAME, -pid N,
// -scope and -proto.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "core/types.h"

namespace ostrel::cli {

struct SocketFilter {
  bool listening = false;
  std::vector<int64_t> ports;          // local or remote port, any of them
  std::optional<std::string> process;  // the name, in any letter case
  std::optional<int64_t> pid;
  std::optional<std::string> scope;
  std::optional<std::string> protocol;

  bool any() const { return listening || !ports.empty() || process || pid || scope || protocol; }
  bool matches(const core::Socket& s) const;
};

// The filter flags, defined on a command's flag set before it parses; read() then
// checks their values, telling a bad one as the flag set tells its own errors (false).
class SocketFilterFlags {
 public:
  // command names the command in the flags' examples ("snapshot -table").
  SocketFilterFlags(base::FlagSet& flags, const std::string& command);
  bool read(const base::FlagSet& flags, std::ostream& diagnostics, SocketFilter& out) const;

 private:
  bool* listening_;
  std::vector<std::string>* ports_;
  std::string* process_;
  std::string* pid_;
  std::string* scope_;
  std::string* protocol_;
};

// The words -scope and -proto take, in every command that has them.
inline constexpr const char* kScopeChoices[] = {"all_interfaces", "specific_interface", "loopback", "unknown"};
inline constexpr const char* kProtocolChoices[] = {"tcp", "udp"};

}  // namespace ostrel::cli
