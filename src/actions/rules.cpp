#include "actions/rules.h"

#include "actions/firewall_platform.h"
#include "base/ascii.h"
#include "base/strings.h"

namespace ostrel::actions {
namespace {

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

base::JsonFields firewallRuleFields(FirewallRule& r) {
  base::JsonFields fields;
  fields.text("name", &r.Name)
      .text("action", &r.Action)
      .text("direction", &r.Direction)
      .text("protocol", &r.Protocol)
      .text("port", &r.Port)
      .text("source", &r.Source)
      .text("raw", &r.Raw);
  return fields;
}

const base::JsonDecodeOptions kRuleOptions{"FirewallRule", false};

bool owned(const FirewallRule& rule) { return rule.Name.starts_with(kRulePrefix); }

commandSpec powershell(std::string_view command) {
  return commandSpec{
      "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(command)}, false};
}

}  // namespace

base::JsonFields ruleInventoryRequestFields(RuleInventoryRequest& r) {
  base::JsonFields fields;
  fields.boolean("confirm", &r.Confirm).boolean("dryRun", &r.DryRun);
  return fields;
}

void writeFirewallRule(base::JsonWriter& w, const FirewallRule& r) {
  w.beginObject();
  w.member("name", r.Name);
  if (!r.Action.empty()) w.member("action", r.Action);
  if (!r.Direction.empty()) w.member("direction", r.Direction);
  if (!r.Protocol.empty()) w.member("protocol", r.Protocol);
  if (!r.Port.empty()) w.member("port", r.Port);
  w.member("source", r.Source);
  if (!r.Raw.empty()) w.member("raw", r.Raw);
  w.endObject();
}

void writeFirewallRulesResult(base::JsonWriter& w, const FirewallRulesResult& r) {
  w.beginObject();
  w.member("platform", r.Platform);
  w.key("rules");
  if (r.Rules) {
    w.beginArray();
    for (const auto& rule : *r.Rules) writeFirewallRule(w, rule);
    w.endArray();
  } else {
    w.null();
  }
  if (!r.Stdout.empty()) w.member("stdout", r.Stdout);
  if (!r.Stderr.empty()) w.member("stderr", r.Stderr);
  w.endObject();
}

commandSpec inventoryCommand() { return powershell(kInventoryScript); }
commandSpec removeAllCommand() { return powershell(kRemoveAllPipeline); }

base::Status unmarshalJSONOutput(std::string_view text, std::vector<FirewallRule>& target) {
  text = base::trimSpace(text);
  if (text.empty()) return {};
  auto value = base::parseJSON(text);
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
    if (auto status = base::decodeJSONObject(item, firewallRuleFields(rule), kRuleOptions); !status) return status;
    rules.push_back(std::move(rule));
  }
  target = std::move(rules);
  return {};
}

base::Status unmarshalJSONOutput(std::string_view text, FirewallRule& target) {
  text = base::trimSpace(text);
  if (text.empty()) return {};
  // Into a copy, so a failed decode leaves the target as it was.
  FirewallRule rule = target;
  if (auto status = base::decodeJSON(text, firewallRuleFields(rule), kRuleOptions); !status) return status;
  target = std::move(rule);
  return {};
}

base::Result<std::vector<FirewallRule>> parseWindowsRules(std::string_view text) {
  std::vector<FirewallRule> rules;
  if (unmarshalJSONOutput(text, rules)) {
    std::vector<FirewallRule> kept;
    for (auto& rule : rules) {
      if (owned(rule)) kept.push_back(std::move(rule));
    }
    return kept;
  }
  // ConvertTo-Json prints a lone rule as an object rather than a list of one.
  FirewallRule rule;
  if (auto status = unmarshalJSONOutput(text, rule); !status) return base::fail(status.error());
  std::vector<FirewallRule> kept;
  if (!rule.Name.empty() && owned(rule)) kept.push_back(std::move(rule));
  return kept;
}

PlatformRules listPlatformRules(const base::Context& ctx) {
  commandSpec command = inventoryCommand();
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

RulesOutcome ListRules(const base::Context& ctx) { return listRulesOn(hostFirewall(), ctx); }

FirewallOutcome RemoveRule(const base::Context& ctx, const std::string& protocol, int64_t port,
                           const std::string& direction, bool confirm, bool dryRun) {
  return removeRuleOn(hostFirewall(), ctx, protocol, port, direction, confirm, dryRun);
}

base::Result<std::vector<commandSpec>> buildRemoveCommands(const FirewallRequest& r) {
  std::vector<commandSpec> commands;
  for (std::string_view verb : {"Block", "Allow"}) {
    commands.push_back(commandSpec{
        "netsh",
        {"advfirewall", "firewall", "delete", "rule", "name=" + ruleName(verb, r.Protocol, r.Port, r.Direction)},
        false});
  }
  return commands;
}

FirewallOutcome executeRemoveRule(const base::Context& ctx, const FirewallRequest& request, FirewallResult result) {
  auto commands = buildRemoveCommands(request);
  if (!commands) return {std::move(result), commands.error()};
  std::string stdoutText, stderrText;
  auto finish = [&](std::string status) {
    result.Status = std::move(status);
    result.Stdout = std::string(base::trimSpace(stdoutText));
    result.Stderr = std::string(base::trimSpace(stderrText));
  };
  for (const auto& command : *commands) {
    CommandOutput run = commandOutput(ctx, command.name, command.args);
    stdoutText += run.stdoutText;
    stderrText += run.stderrText;
    // netsh ends with an error when no rule has the name; for a removal that is the
    // wanted state already.
    if (run.error && !windowsRuleMissing(run.stdoutText + "\n" + run.stderrText)) {
      finish("failed");
      result.ExitError = run.error->message();
      return {std::move(result), std::move(run.error)};
    }
  }
  finish("applied");
  return {std::move(result), std::nullopt};
}

bool windowsRuleMissing(std::string_view text) {
  std::string lower = base::toLowerASCII(text);
  return lower.find("no rules match the specified criteria") != std::string::npos ||
         lower.find("no rules match") != std::string::npos;
}

FirewallOutcome RemoveAllRules(const base::Context& ctx, bool confirm, bool dryRun) {
  return removeAllRulesOn(hostFirewall(), ctx, confirm, dryRun);
}

FirewallOutcome executeRemoveAllRules(const base::Context& ctx, FirewallResult result) {
  return executeFirewallCommands(ctx, {removeAllCommand()}, std::move(result));
}

}  // namespace ostrel::actions
