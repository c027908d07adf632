#pragma once
// The firewall rules we own on Linux, in nftables: a table of our own, "inet ostrel"
// (both IPv4 and IPv6), with an input and an output chain that the first rule creates.
// Each rule carries its name ("Ostrel-Block-Inbound-445-TCP") as its comment, which is
// how the inventory and a removal find it; nothing outside our table is ever touched,
// so removing all our rules is deleting the table. Every command is the program "nft"
// with its words as separate arguments (nft joins them into one command line itself).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actions/firewall.h"
#include "actions/rules.h"

namespace ostrel::actions {

inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "ostrel";

// Said in an allow preview: our accept ends only our own chain's say over a packet.
inline constexpr std::string_view kNftAllowNote =
    "On Linux an allow rule accepts the traffic in Ostrel's own nftables table (inet ostrel) only; a rule of "
    "another table or firewall tool can still drop it.";

// nft add table, add chain (with its hook), then the rule: a block goes first in its
// chain and an allow last, so that a block of the same port wins, as on Windows.
base::Result<std::vector<CommandSpec>> nftBlockCommands(const FirewallRequest& request);
base::Result<std::vector<CommandSpec>> nftAllowCommands(const FirewallRequest& request);

// nft -j list table inet ostrel
CommandSpec nftListCommand();
// nft delete rule inet ostrel <chain> handle <handle>
CommandSpec nftDeleteRuleCommand(std::string_view chain, int64_t handle);
// nft delete table inet ostrel
CommandSpec nftDeleteTableCommand();

// What a remove-rule preview shows: the lookup, then a delete for each of the port's
// two names, its handle still to be found.
base::Result<std::vector<CommandSpec>> nftRemovePreviewCommands(const FirewallRequest& request);
// Looks up the port's block and allow rules and deletes each by its handle; the result
// names the commands that really ran. A rule or table that is not there is no failure.
FirewallOutcome nftExecuteRemoveRule(const base::Context& ctx, const FirewallRequest& request, FirewallResult result);
// Deletes our table; an absent table is no failure.
FirewallOutcome nftExecuteRemoveAll(const base::Context& ctx, FirewallResult result);

// One of our rules as nft lists it: the inventory's entry and where it sits.
struct NftRule {
  FirewallRule rule{};
  std::string chain{};
  int64_t handle = 0;
};

// The output of nft -j list table: every rule of our table whose comment begins with
// "Ostrel-", in order. Action, direction, protocol and port come from the rule itself
// (verdict, chain, match), so the inventory shows what the rule does, not what its
// name claims.
base::Result<std::vector<NftRule>> parseNftRules(std::string_view json);

// Whether nft's error output says the table (or rule) it was asked about does not exist.
bool nftObjectMissing(std::string_view stderrText);

// The inventory: an absent table is an empty list.
PlatformRules nftListRules(const base::Context& ctx);

}  // namespace ostrel::actions
