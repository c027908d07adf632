/*
 * Turns the socket filter flags into a filter and tests sockets against it. The constructor
 * registers the flags on a command's flag set and keeps the pointers it gets back. After that set
 * parses, read checks the values and fills a SocketFilter, whose matches keeps a socket only when
 * every given condition holds.
 */
#include "cli/socket_filter.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/quote.h"
#include "exposure/views.h"

namespace ostrel::cli {

namespace {

// Accepts only a whole decimal text from min to max, both ends included: with 1 to 65535, "443"
// passes while "0", "70000", "443x" and "" fail.
std::optional<int64_t> parseNumber(const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool SocketFilter::matches(const core::Socket& s) const {
  if (listening && !exposure::isListener(s.state)) return false;
  // Ports are alternatives, checked on both ends: -port 22 -port 443 keeps a connection whose
  // remote port is 22 even if its local port is 50000.
  if (!ports.empty() && std::none_of(ports.begin(), ports.end(),
                                     [&](int64_t port) { return s.localPort == port || s.remotePort == port; })) {
    return false;
  }
  // Names compare without regard to ASCII letter case, so SSHD matches sshd.
  if (process && !base::equalFoldAscii(s.processName, *process)) return false;
  if (pid && s.pid != *pid) return false;
  if (scope && s.scope != *scope) return false;
  if (protocol && s.protocol != *protocol) return false;
  return true;
}

SocketFilterFlags::SocketFilterFlags(base::FlagSet& flags, const std::string& command) {
  const std::string program = "ostrel-service " + command;
  listening_ = flags.boolFlag("listening", false, "only listeners (TCP LISTENING and every unconnected UDP socket)");
  flags.example("listening", program + " -listening");
  ports_ = flags.listFlag("port", "only endpoints with local or remote port `N`; give it again for more ports");
  flags.example("port", program + " -port 22 -port 443");
  process_ = flags.stringFlag("proc", "", "only endpoints of processes called `NAME`, in any letter case");
  flags.example("proc", program + " -proc sshd");
  pid_ = flags.stringFlag("pid", "", "only endpoints of the process with number `N`");
  flags.example("pid", program + " -pid 812");
  scope_ = flags.stringFlag("scope", "", "only endpoints bound this widely");
  // read copies -scope and -proto as they come, leaving their allowed words to the flag set.
  flags.choices("scope", {std::begin(kScopeChoices), std::end(kScopeChoices)});
  flags.example("scope", program + " -scope all_interfaces");
  protocol_ = flags.stringFlag("proto", "", "only endpoints of this protocol");
  flags.choices("proto", {std::begin(kProtocolChoices), std::end(kProtocolChoices)});
  flags.example("proto", program + " -proto udp");
}

bool SocketFilterFlags::read(const base::FlagSet& flags, std::ostream& diagnostics, SocketFilter& out) const {
  out.listening = *listening_;
  for (const auto& text : *ports_) {
    auto port = parseNumber(text, 1, 65535);
    if (!port) {
      flags.reportError(diagnostics,
                        "invalid value " + base::quote(text) + " for flag -port: must be a number from 1 to 65535");
      return false;
    }
    out.ports.push_back(*port);
  }
  if (flags.isSet("proc")) {
    // A -proc typed as empty is refused instead of being taken as no filter.
    if (process_->empty()) {
      flags.reportError(diagnostics, "invalid value \"\" for flag -proc: must be a process name");
      return false;
    }
    out.process = *process_;
  }
  if (flags.isSet("pid")) {
    // Process number 0 is accepted; only a negative or non-numeric value fails.
    out.pid = parseNumber(*pid_, 0, INT64_MAX);
    if (!out.pid) {
      flags.reportError(diagnostics,
                        "invalid value " + base::quote(*pid_) + " for flag -pid: must be a process number, 0 or more");
      return false;
    }
  }
  if (flags.isSet("scope")) out.scope = *scope_;
  if (flags.isSet("proto")) out.protocol = *protocol_;
  return true;
}

}  // namespace ostrel::cli
