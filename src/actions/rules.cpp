/*
 * Lists, parses and removes the firewall rules whose names begin with the rule prefix, with the
 * Windows side done here. The inventory runs a PowerShell script whose JSON is decoded and then
 * filtered by the exact prefix. A port's removal runs two netsh deletes, and removal of all runs
 * one PowerShell pipeline. listRules, removeRule and removeAllRules hand this machine's firewall
 * to the shared ...On functions, which call into these parts. Results are written as JSON, with
 * empty optional fields left out.
 */
#include "actions/rules.h"

#include "actions/firewall_platform.h"
#include "base/ascii.h"
#include "base/strings.h"

namespace ostrel::actions {
namespace {

// Each rule becomes one row with its display name, its action and direction, and the protocol and
// local port of its port filter, all cast to text, then printed by ConvertTo-Json; the parser
// accepts empty output, null, a lone object or an array.
constexpr std::string_view kInventoryScript =
    "$rules = Get-NetFirewallRule -DisplayName 'Ostrel-*' -ErrorAction SilentlyContinue; $rows = foreach ($rule in "
    "$rules) { $port = $rule | Get-NetFirewallPortFilter -ErrorAction SilentlyContinue; [pscustomobject]@{ "
    "name=$rule.DisplayName; action=[string]$rule.Action; direction=[string]$rule.Direction; "
    "protocol=[string]$port.Protocol; port=[string]$port.LocalPort; source='windows-firewall' } }; $rows | "
    "ConvertTo-Json -Depth 4";
// The lookup's wildcard ignores letter case, as -like does, so it would also hand over
// "ostrel-…" rules that others own; the -clike filter keeps exactly the names the
// inventory reports as ours.
constexpr std::string_view kRemoveAllPipeline =
    "Get-NetFirewallRule -DisplayName 'Ostrel-*' -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName "
    "-clike 'Ostrel-*' } | Remove-NetFirewallRule";

// Binds each JSON key to the matching member of r by pointer, so the fields must not outlive r.
base::JsonFields firewallRuleFields(FirewallRule& r) {
  base::JsonFields fields;
  fields.text("name", &r.name)
      .text("action", &r.action)
      .text("direction", &r.direction)
      .text("protocol", &r.protocol)
      .text("port", &r.port)
      .text("source", &r.source)
      .text("raw", &r.raw);
  return fields;
}

const base::JsonDecodeOptions kRuleOptions{"FirewallRule", false};

// A case-sensitive prefix test, unlike the PowerShell wildcard, so rules that merely differ in
// letter case are left out of the inventory.
bool owned(const FirewallRule& rule) { return rule.name.starts_with(kRulePrefix); }

// The whole script goes as the one argument after -Command, and -NoProfile keeps the user's
// profile scripts from running first.
CommandSpec powershell(std::string_view command) {
  return CommandSpec{
      "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(command)}, false};
}

}  // namespace

base::JsonFields ruleInventoryRequestFields(RuleInventoryRequest& r) {
  base::JsonFields fields;
  fields.boolean("confirm", &r.confirm).boolean("dryRun", &r.dryRun);
  return fields;
}

// name and source are written even when empty, so every entry has both keys.
void writeFirewallRule(base::JsonWriter& w, const FirewallRule& r) {
  w.beginObject();
  w.member("name", r.name);
  if (!r.action.empty()) w.member("action", r.action);
  if (!r.direction.empty()) w.member("direction", r.direction);
  if (!r.protocol.empty()) w.member("protocol", r.protocol);
  if (!r.port.empty()) w.member("port", r.port);
  w.member("source", r.source);
  if (!r.raw.empty()) w.member("raw", r.raw);
  w.endObject();
}

// A failed inventory writes "rules": null rather than an empty array, so a reader can tell a
// failure from having no rules.
void writeFirewallRulesResult(base::JsonWriter& w, const FirewallRulesResult& r) {
  w.beginObject();
  w.member("platform", r.platform);
  w.key("rules");
  if (r.rules) {
    w.beginArray();
    for (const auto& rule : *r.rules) writeFirewallRule(w, rule);
    w.endArray();
  } else {
    w.null();
  }
  if (!r.stdOut.empty()) w.member("stdout", r.stdOut);
  if (!r.stdErr.empty()) w.member("stderr", r.stdErr);
  w.endObject();
}

CommandSpec inventoryCommand() { return powershell(kInventoryScript); }
CommandSpec removeAllCommand() { return powershell(kRemoveAllPipeline); }

// An empty text succeeds and leaves target untouched, a JSON null clears it, and any other
// non-array fails. Items decode into a local vector, so one bad item leaves target as it was.
base::Status unmarshalJsonOutput(std::string_view text, std::vector<FirewallRule>& target) {
  text = base::trimSpace(text);
  if (text.empty()) return {};
  auto value = base::parseJson(text);
  if (!value) return base::fail(value.error());
  using Kind = base::JsonValue::Kind;
  if (value->kind == Kind::null) {
    target.clear();
    return {};
  }
  if (value->kind != Kind::array) {
    return base::fail("json: cannot unmarshal " + std::string(base::jsonKindName(value->kind)) +
                      " into value of type []FirewallRule");
  }
  std::vector<FirewallRule> rules;
  rules.reserve(value->items.size());
  for (const auto& item : value->items) {
    FirewallRule rule;
    if (auto status = base::decodeJsonObject(item, firewallRuleFields(rule), kRuleOptions); !status) return status;
    rules.push_back(std::move(rule));
  }
  target = std::move(rules);
  return {};
}

base::Status unmarshalJsonOutput(std::string_view text, FirewallRule& target) {
  text = base::trimSpace(text);
  if (text.empty()) return {};
  // Into a copy, so a failed decode leaves the target as it was.
  FirewallRule rule = target;
  if (auto status = base::decodeJson(text, firewallRuleFields(rule), kRuleOptions); !status) return status;
  target = std::move(rule);
  return {};
}

// The array decode is tried first; a lone object makes it fail, and the object decode runs
// instead. Example: [{"name":"Ostrel-A"},{"name":"Other"}] keeps one rule, {"name":"Ostrel-A"}
// fails as an array and is kept as one rule, and empty output yields an empty list. When both
// decodes fail, the object decode's error is returned.
base::Result<std::vector<FirewallRule>> parseWindowsRules(std::string_view text) {
  std::vector<FirewallRule> rules;
  if (unmarshalJsonOutput(text, rules)) {
    std::vector<FirewallRule> kept;
    for (auto& rule : rules) {
      if (owned(rule)) kept.push_back(std::move(rule));
    }
    return kept;
  }
  // ConvertTo-Json prints a lone rule as an object rather than a list of one.
  FirewallRule rule;
  if (auto status = unmarshalJsonOutput(text, rule); !status) return base::fail(status.error());
  std::vector<FirewallRule> kept;
  // An object without a name is dropped rather than reported as a rule.
  if (!rule.name.empty() && owned(rule)) kept.push_back(std::move(rule));
  return kept;
}

// On a run error the parse is skipped and rules stays unset. The raw outputs are kept on every
// path for the caller to report.
PlatformRules listPlatformRules(const base::Context& ctx) {
  CommandSpec command = inventoryCommand();
  CommandOutput run = commandOutput(ctx, command.name, command.args);
  PlatformRules out;
  out.stdoutText = std::move(run.stdoutText);
  out.stderrText = std::move(run.stderrText);
  if (run.error) {
    out.error = std::move(run.error);
    return out;
  }
  auto rules = parseWindowsRules(out.stdoutText);
  if (rules) {
    out.rules = std::move(*rules);
  } else {
    out.error = rules.error();
  }
  return out;
}

// The shared inventory flow, bound to this machine's firewall.
RulesOutcome listRules(const base::Context& ctx) { return listRulesOn(hostFirewall(), ctx); }

FirewallOutcome removeRule(const base::Context& ctx, const std::string& protocol, int64_t port,
                           const std::string& direction, bool confirm, bool dryRun) {
  return removeRuleOn(hostFirewall(), ctx, protocol, port, direction, confirm, dryRun);
}

// Returns two deletes, the Block rule's before the Allow rule's. Each names the rule that ruleName
// builds from the request's protocol, port and direction.
base::Result<std::vector<CommandSpec>> buildRemoveCommands(const FirewallRequest& r) {
  std::vector<CommandSpec> commands;
  for (std::string_view verb : {"Block", "Allow"}) {
    commands.push_back(CommandSpec{
        "netsh",
        {"advfirewall", "firewall", "delete", "rule", "name=" + ruleName(verb, r.protocol, r.port, r.direction)},
        false});
  }
  return commands;
}

// Runs the deletes in order and stops at the first one that fails for a reason other than a
// missing rule, so the allow delete is not tried after a failed block delete. The outputs of every
// run so far are joined and trimmed into the result. The status is "failed" with exitError set, or
// "applied".
FirewallOutcome executeRemoveRule(const base::Context& ctx, const FirewallRequest& request, FirewallResult result) {
  auto commands = buildRemoveCommands(request);
  if (!commands) return {std::move(result), commands.error()};
  std::string stdoutText, stderrText;
  auto finish = [&](std::string status) {
    result.status = std::move(status);
    result.stdOut = std::string(base::trimSpace(stdoutText));
    result.stdErr = std::string(base::trimSpace(stderrText));
  };
  for (const auto& command : *commands) {
    CommandOutput run = commandOutput(ctx, command.name, command.args);
    stdoutText += run.stdoutText;
    stderrText += run.stderrText;
    // netsh ends with an error when no rule has the name; for a removal that is the
    // wanted state already.
    if (run.error && !windowsRuleMissing(run.stdoutText + "\n" + run.stderrText)) {
      finish("failed");
      result.exitError = run.error->message();
      return {std::move(result), std::move(run.error)};
    }
  }
  finish("applied");
  return {std::move(result), std::nullopt};
}

// Matched on the lowered text, so the message is found whatever its letter case.
bool windowsRuleMissing(std::string_view text) {
  std::string lower = base::toLowerAscii(text);
  return lower.find("no rules match the specified criteria") != std::string::npos ||
         lower.find("no rules match") != std::string::npos;
}

FirewallOutcome removeAllRules(const base::Context& ctx, bool confirm, bool dryRun) {
  return removeAllRulesOn(hostFirewall(), ctx, confirm, dryRun);
}

// One command, the pipeline above, handed to executeFirewallCommands together with the result it
// is to fill.
FirewallOutcome executeRemoveAllRules(const base::Context& ctx, FirewallResult result) {
  return executeFirewallCommands(ctx, {removeAllCommand()}, std::move(result));
}

}  // namespace ostrel::actions
