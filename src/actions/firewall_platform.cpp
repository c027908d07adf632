/*
 * Runs every firewall action through a FirewallPlatform table of builders and executors, so one
 * preview-or-apply path serves Windows and nftables. A port request is normalised first; a refusal
 * there, or a builder error, returns an empty result with the error. Otherwise the commands are
 * built and a result is filled in status "preview", and unless confirm is true and dryRun false
 * the preview message is set and nothing runs. A confirmed action hands the filled result to an
 * executor, which sets status and output.
 */
#include "actions/firewall_platform.h"

#include "base/strings.h"

namespace ostrel::actions {
namespace {

FirewallOutcome portAction(const FirewallPlatform& platform, const base::Context& ctx, const std::string& action,
                           const CommandBuilder& build, const std::string& protocol, int64_t port,
                           const std::string& direction, bool confirm, bool dryRun) {
  auto request = normalizeFirewallRequest(protocol, port, direction, confirm, dryRun);
  // A default FirewallResult has no commands, so this refusal is written with "commands": null.
  if (!request) return {FirewallResult{}, request.error()};
  return runFirewallAction(ctx, platform, action, build, *request);
}

// Windows removes all our rules with the single command removeAllCommand() builds.
std::vector<CommandSpec> windowsRemoveAll() { return {removeAllCommand()}; }

}  // namespace

// A function-local static built on first use, so the reference stays valid for the rest of the
// program.
const FirewallPlatform& windowsFirewall() {
  static const FirewallPlatform kPlatform{
      .name = "windows",
      .block = buildBlockCommands,
      .allow = buildAllowCommands,
      .allowPreviewNote = {},
      .remove = buildRemoveCommands,
      .executeRemove = executeRemoveRule,
      .removeAll = windowsRemoveAll,
      .executeRemoveAll = executeRemoveAllRules,
      .list = listPlatformRules,
  };
  return kPlatform;
}

FirewallOutcome runFirewallAction(const base::Context& ctx, const FirewallPlatform& platform, const std::string& action,
                                  const CommandBuilder& build, const FirewallRequest& request) {
  auto commands = build(request);
  if (!commands) return {FirewallResult{}, commands.error()};
  FirewallResult result;
  result.action = action;
  result.status = "preview";
  result.ruleName = ruleNameForAction(action, request.protocol, request.port, request.direction);
  result.platform = std::string(platform.name);
  // Example: confirm=false with dryRun=false still only previews, and the result reports dryRun
  // true.
  result.dryRun = request.dryRun || !request.confirm;
  result.commands = commandStrings(*commands);
  if (result.dryRun) {
    result.message = std::string(kPortPreviewMessage);
    // Only an allow-port preview gets the platform's note, and only when the platform has one.
    if (action == "allow-port" && !platform.allowPreviewNote.empty()) {
      result.message += ' ';
      result.message += platform.allowPreviewNote;
    }
    return {std::move(result), std::nullopt};
  }
  return executeFirewallCommands(ctx, *commands, std::move(result));
}

FirewallOutcome blockPortOn(const FirewallPlatform& platform, const base::Context& ctx, const std::string& protocol,
                            int64_t port, const std::string& direction, bool confirm, bool dryRun) {
  return portAction(platform, ctx, "block-port", platform.block, protocol, port, direction, confirm, dryRun);
}

FirewallOutcome allowPortOn(const FirewallPlatform& platform, const base::Context& ctx, const std::string& protocol,
                            int64_t port, const std::string& direction, bool confirm, bool dryRun) {
  return portAction(platform, ctx, "allow-port", platform.allow, protocol, port, direction, confirm, dryRun);
}

FirewallOutcome removeRuleOn(const FirewallPlatform& platform, const base::Context& ctx, const std::string& protocol,
                             int64_t port, const std::string& direction, bool confirm, bool dryRun) {
  auto request = normalizeFirewallRequest(protocol, port, direction, confirm, dryRun);
  if (!request) return {FirewallResult{}, request.error()};
  // The executor receives the request, not these commands, so the preview need not be what runs:
  // the nftables preview holds handle placeholders that its executor replaces after a fresh
  // listing.
  auto commands = platform.remove(*request);
  if (!commands) return {FirewallResult{}, commands.error()};
  FirewallResult result;
  result.action = "remove-rule";
  result.status = "preview";
  // Example: a TCP Inbound port 80 removal reports "Ostrel-Rule-Inbound-80-TCP".
  result.ruleName = ruleNameForAction("remove-rule", request->protocol, request->port, request->direction);
  result.platform = std::string(platform.name);
  result.dryRun = request->dryRun || !request->confirm;
  result.commands = commandStrings(*commands);
  if (result.dryRun) {
    result.message = std::string(kRemoveRulePreviewMessage);
    return {std::move(result), std::nullopt};
  }
  return platform.executeRemove(ctx, *request, std::move(result));
}

// No request is involved, so nothing is validated; the reported name is the prefix with a
// wildcard, "Ostrel-*".
FirewallOutcome removeAllRulesOn(const FirewallPlatform& platform, const base::Context& ctx, bool confirm,
                                 bool dryRun) {
  FirewallResult result;
  result.action = "remove-all-rules";
  result.status = "preview";
  result.ruleName = std::string(kRulePrefix) + "*";
  result.platform = std::string(platform.name);
  result.dryRun = dryRun || !confirm;
  result.commands = commandStrings(platform.removeAll());
  if (result.dryRun) {
    result.message = std::string(kRemoveAllPreviewMessage);
    return {std::move(result), std::nullopt};
  }
  return platform.executeRemoveAll(ctx, std::move(result));
}

RulesOutcome listRulesOn(const FirewallPlatform& platform, const base::Context& ctx) {
  PlatformRules listed = platform.list(ctx);
  RulesOutcome out;
  out.result.platform = std::string(platform.name);
  out.result.rules = std::move(listed.rules);
  // Trimmed here, as the result fields hold trimmed output.
  out.result.stdOut = std::string(base::trimSpace(listed.stdoutText));
  out.result.stdErr = std::string(base::trimSpace(listed.stderrText));
  out.error = std::move(listed.error);
  return out;
}

}  // namespace ostrel::actions
