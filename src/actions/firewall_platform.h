#pragma once
// A firewall the actions can drive: how one platform adds, removes and lists the rules
// we own. The Windows firewall goes through netsh and PowerShell (firewall.h,
// rules.h), Linux through nftables with a table of our own (nftables.h). Both are
// plain code that builds and runs anywhere, so either can be tried with stand-in
// tools; hostFirewall() is the seam that names this machine's.

#include <string_view>
#include <vector>

#include "actions/firewall.h"
#include "actions/rules.h"

namespace ostrel::actions {

struct FirewallPlatform {
  std::string_view name{};  // "platform" of every result: "windows" or "linux"
  CommandBuilder block{};
  CommandBuilder allow{};
  // Added to the preview message of an allow rule, where the platform cannot promise
  // that an allowed port gets through; empty where it can.
  std::string_view allowPreviewNote{};
  // What a remove-rule preview shows, and the removal itself.
  CommandBuilder remove{};
  FirewallOutcome (*executeRemove)(const base::Context&, const FirewallRequest&, FirewallResult) = nullptr;
  std::vector<CommandSpec> (*removeAll)() = nullptr;
  FirewallOutcome (*executeRemoveAll)(const base::Context&, FirewallResult) = nullptr;
  PlatformRules (*list)(const base::Context&) = nullptr;
};

const FirewallPlatform& windowsFirewall();
const FirewallPlatform& nftablesFirewall();

// This machine's firewall: Windows on Windows, nftables on Linux.
const FirewallPlatform& hostFirewall();

// The actions of firewall.h and rules.h on a firewall of the caller's choosing; those
// use hostFirewall().
FirewallOutcome blockPortOn(const FirewallPlatform& platform, const base::Context& ctx, const std::string& protocol,
                            int64_t port, const std::string& direction, bool confirm, bool dryRun);
FirewallOutcome allowPortOn(const FirewallPlatform& platform, const base::Context& ctx, const std::string& protocol,
                            int64_t port, const std::string& direction, bool confirm, bool dryRun);
FirewallOutcome removeRuleOn(const FirewallPlatform& platform, const base::Context& ctx, const std::string& protocol,
                             int64_t port, const std::string& direction, bool confirm, bool dryRun);
FirewallOutcome removeAllRulesOn(const FirewallPlatform& platform, const base::Context& ctx, bool confirm, bool dryRun);
RulesOutcome listRulesOn(const FirewallPlatform& platform, const base::Context& ctx);

FirewallOutcome runFirewallAction(const base::Context& ctx, const FirewallPlatform& platform, const std::string& action,
                                  const CommandBuilder& build, const FirewallRequest& request);

}  // namespace ostrel::actions
