#pragma once
// Firewall rules for one local port. Every action is either a preview, which
// reports the rule name and the exact commands without running anything, or an
// application, which runs those commands as child processes and reports their output.
// Rules we create are named "Ostrel-<verb>-<direction>-<port>-<protocol>"; the prefix
// is how the inventory and the removal of all rules recognise our own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_decode.h"
#include "base/json_writer.h"

namespace ostrel::actions {

struct FirewallRequest {
  std::string protocol;  // "TCP" or "UDP", any letter case, blanks around allowed
  int64_t port = 0;
  std::string direction;  // "Inbound" or "Outbound", any letter case; empty means inbound
  bool confirm = false;
  bool dryRun = false;
};

// The request's JSON keys: "protocol", "port", "direction", "confirm", "dryRun".
base::JsonFields firewallRequestFields(FirewallRequest& request);

struct FirewallResult {
  std::string action;  // "block-port", "allow-port", "remove-rule", "remove-all-rules"
  std::string status;  // "preview", "applied" or "failed"
  std::string ruleName;
  std::string platform;  // "windows" or "linux"
  bool dryRun = false;   // whether it was only previewed, whatever the flag said
  // The commands in display form, in running order; absent (null) only in the empty
  // result of a request refused before anything was built.
  std::optional<std::vector<std::string>> commands;
  std::string message;  // the preview text
  std::string stdOut;   // output of the commands that ran, trimmed
  std::string stdErr;
  std::string exitError;  // the error of the command that failed
};

// Field order; the last four keys only when not empty.
void writeFirewallResult(base::JsonWriter& w, const FirewallResult& result);

// An action's report: the result is filled as far as the action got, also when it
// failed.
struct FirewallOutcome {
  FirewallResult result;
  std::optional<base::Error> error;
};

// One external command. Its arguments go to the program one by one, never through a
// shell.
struct CommandSpec {
  std::string name;
  std::vector<std::string> args;
  bool ignoreError = false;  // a failure of this command does not stop the action
};

// The signature every port action shares, so one HTTP handler serves them all.
using FirewallAction = FirewallOutcome (*)(const base::Context& ctx, const std::string& protocol, int64_t port,
                                           const std::string& direction, bool confirm, bool dryRun);

inline constexpr std::string_view kRulePrefix = "Ostrel-";
inline constexpr std::string_view kPortPreviewMessage =
    "Preview only. Set confirm=true and dryRun=false to apply this firewall change.";

// Protocol trimmed and upper-cased, port 1..65535, direction trimmed and title-cased
// (empty becomes "Inbound"), checked in that order; flags as given.
base::Result<FirewallRequest> normalizeFirewallRequest(const std::string& protocol, int64_t port,
                                                       const std::string& direction, bool confirm, bool dryRun);

FirewallOutcome blockPort(const base::Context& ctx, const std::string& protocol, int64_t port,
                          const std::string& direction, bool confirm, bool dryRun);
FirewallOutcome allowPort(const base::Context& ctx, const std::string& protocol, int64_t port,
                          const std::string& direction, bool confirm, bool dryRun);

using CommandBuilder = std::function<base::Result<std::vector<CommandSpec>>(const FirewallRequest&)>;

// Builds the commands, previews them unless confirm is true and dryRun false, and
// otherwise runs them; on this machine's firewall (firewall_platform.h has the form for
// another).
FirewallOutcome runFirewallAction(const base::Context& ctx, const std::string& action, const CommandBuilder& build,
                                  const FirewallRequest& request);

// "Ostrel-<verb>-<direction>-<port>-<protocol>" of a normalised request.
std::string ruleName(std::string_view verb, const std::string& protocol, int64_t port, const std::string& direction);
// The name reported for an action: verb "Block" for block-port, "Allow" for allow-port,
// "Rule" for any other action.
std::string ruleNameForAction(std::string_view action, const std::string& protocol, int64_t port,
                              const std::string& direction);

// The Windows firewall's commands (windowsFirewall() in firewall_platform.h).
base::Result<std::vector<CommandSpec>> buildBlockCommands(const FirewallRequest& request);
base::Result<std::vector<CommandSpec>> buildAllowCommands(const FirewallRequest& request);
// netsh advfirewall firewall add rule name=… dir=in|out action=block|allow protocol=… localport=…
CommandSpec netshAddRule(const std::string& protocol, int64_t port, const std::string& direction,
                         const std::string& action, const std::string& name);

// Runs the commands in order, each with its own deadline, into one pair of output
// buffers; the first failure that is not ignored ends the action "failed".
FirewallOutcome executeFirewallCommands(const base::Context& ctx, const std::vector<CommandSpec>& commands,
                                        FirewallResult result);

// One command with its own deadline; the output as it came, untrimmed.
CommandOutput commandOutput(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args);

// "program arg arg …" per command, for reports only: nothing is ever run from it.
std::vector<std::string> commandStrings(const std::vector<CommandSpec>& commands);

}  // namespace ostrel::actions
