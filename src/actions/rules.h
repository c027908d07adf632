#pragma once
// The firewall rules we own (names beginning "Ostrel-"): listing them, removing the
// rules of one port, and removing all of them, on this machine's firewall
// (firewall_platform.h). On Windows the inventory is a PowerShell script that prints
// JSON, one port's rules go with netsh and all of them with one PowerShell pipeline;
// listPlatformRules, parseWindowsRules, buildRemoveCommands, executeRemoveRule,
// executeRemoveAllRules and the two commands at the end are those Windows parts.
// Removals follow the same preview rule as the port actions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/firewall.h"

namespace ostrel::actions {

struct RuleInventoryRequest {
  bool confirm = false;
  bool dryRun = false;
};
// Keys "confirm" and "dryRun".
base::JsonFields ruleInventoryRequestFields(RuleInventoryRequest& request);

struct FirewallRule {
  std::string name;
  std::string action;     // the firewall's word, such as "Block"
  std::string direction;  // "Inbound", "Outbound"
  std::string protocol;
  std::string port;  // as text, as the script prints it
  std::string source;
  std::string raw;
};
// Field order; action, direction, protocol, port and raw only when not empty.
void writeFirewallRule(base::JsonWriter& w, const FirewallRule& rule);

struct FirewallRulesResult {
  std::string platform;                            // "windows" or "linux"
  std::optional<std::vector<FirewallRule>> rules;  // null when the inventory failed
  std::string stdOut;                              // trimmed; only when not empty
  std::string stdErr;
};
void writeFirewallRulesResult(base::JsonWriter& w, const FirewallRulesResult& result);

struct RulesOutcome {
  FirewallRulesResult result;
  std::optional<base::Error> error;
};

inline constexpr std::string_view kRemoveRulePreviewMessage =
    "Preview only. Set confirm=true and dryRun=false to remove matching Ostrel-owned firewall rules.";
inline constexpr std::string_view kRemoveAllPreviewMessage =
    "Preview only. Set confirm=true and dryRun=false to remove all Ostrel-owned firewall rules.";

// The inventory; the result carries the platform, what was parsed and the trimmed
// outputs also when the error is set.
RulesOutcome listRules(const base::Context& ctx);

struct PlatformRules {
  std::optional<std::vector<FirewallRule>> rules;
  std::string stdoutText;
  std::string stderrText;
  std::optional<base::Error> error;
};
PlatformRules listPlatformRules(const base::Context& ctx);

// The script's output: nothing, one JSON object or an array of them. Only rules whose
// name begins with "Ostrel-" (exactly) are kept.
base::Result<std::vector<FirewallRule>> parseWindowsRules(std::string_view text);

// Decodes trimmed JSON into the target, keys matched without regard to letter case and
// unknown keys ignored; an empty text leaves the target as it was.
base::Status unmarshalJsonOutput(std::string_view text, std::vector<FirewallRule>& target);
base::Status unmarshalJsonOutput(std::string_view text, FirewallRule& target);

FirewallOutcome removeRule(const base::Context& ctx, const std::string& protocol, int64_t port,
                           const std::string& direction, bool confirm, bool dryRun);
// netsh advfirewall firewall delete rule name=<the block rule>, then the same for the
// allow rule of the same direction, port and protocol.
base::Result<std::vector<CommandSpec>> buildRemoveCommands(const FirewallRequest& request);
// Both deletes in order; a rule that does not exist is no failure.
FirewallOutcome executeRemoveRule(const base::Context& ctx, const FirewallRequest& request, FirewallResult result);
// Whether netsh's output says that no rule had the name.
bool windowsRuleMissing(std::string_view text);

FirewallOutcome removeAllRules(const base::Context& ctx, bool confirm, bool dryRun);
FirewallOutcome executeRemoveAllRules(const base::Context& ctx, FirewallResult result);

// The programs and arguments of the inventory and of the removal of all rules.
CommandSpec inventoryCommand();
CommandSpec removeAllCommand();

}  // namespace ostrel::actions
