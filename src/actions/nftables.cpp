/*
 * Drives nftables through the nft program, keeping every rule we add in one table of our own.
 * Adding a rule adds the table and its chain first, then the rule with its name as the rule's
 * comment. Listing runs nft's JSON listing, and parseNftRules keeps only the rules in our table
 * whose comment has our prefix, with chain and handle. Removing one rule lists again and deletes
 * by handle; removing all deletes the table. A stderr naming a missing object means nothing of
 * ours is there, and the runners treat that as success or an empty list.
 */
#include "actions/nftables.h"

#include <charconv>

#include "actions/firewall_platform.h"
#include "base/ascii.h"
#include "base/json_decode.h"
#include "base/strings.h"

namespace ostrel::actions {
namespace {

// Any direction but "Outbound" maps to the input chain.
std::string_view chainOf(const std::string& direction) { return direction == "Outbound" ? "output" : "input"; }

CommandSpec nft(std::vector<std::string> args) { return CommandSpec{"nft", std::move(args), false}; }

// Our chains accept whatever no rule of ours decides on: the table adds rules, it is
// not a firewall policy of its own.
CommandSpec addChain(std::string_view chain) {
  // The chain is named after its hook and hooked at priority 0; braces and semicolons are separate
  // arguments of the one nft command.
  return nft({"add", "chain", std::string(kNftFamily), std::string(kNftTable), std::string(chain), "{", "type",
              "filter", "hook", std::string(chain), "priority", "0", ";", "policy", "accept", ";", "}"});
}

// The comment in double quotes, as nft's own listing writes it; the name holds only
// letters, digits and dashes, so nothing in it can end the string early.
std::vector<CommandSpec> portRule(const FirewallRequest& r, std::string_view verb, bool first,
                                  std::string_view verdict) {
  // Example: a TCP Outbound 443 block gives add table, add chain … output {…}, then insert rule …
  // output tcp sport 443 drop comment "Ostrel-Block-Outbound-443-TCP". Outbound matches the source
  // port, the local port of outgoing packets. Insert puts a block at the head of the chain, ahead
  // of rules already there; allow rules are appended. Table and chain use add, so repeating them
  // for each rule is accepted.
  const std::string_view chain = chainOf(r.direction);
  return {
      nft({"add", "table", std::string(kNftFamily), std::string(kNftTable)}),
      addChain(chain),
      nft({first ? "insert" : "add", "rule", std::string(kNftFamily), std::string(kNftTable), std::string(chain),
           base::toLowerAscii(r.protocol), r.direction == "Outbound" ? "sport" : "dport", std::to_string(r.port),
           std::string(verdict), "comment", "\"" + ruleName(verb, r.protocol, r.port, r.direction) + "\""}),
  };
}

// First member with that key, or nullptr when the value is not an object or has none; every caller
// checks for null.
const base::JsonValue* member(const base::JsonValue& object, std::string_view key) {
  if (object.kind != base::JsonValue::Kind::object) return nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string textOf(const base::JsonValue* value) {
  // Empty for a missing or non-string value, so a rule without a comment fails the prefix check.
  return value != nullptr && value->kind == base::JsonValue::Kind::string ? value->text : std::string();
}

// The verdict and the port match of one of our rules, as far as the rule has them.
void readExpressions(const base::JsonValue& expr, FirewallRule& rule) {
  if (expr.kind != base::JsonValue::Kind::array) return;
  for (const auto& statement : expr.items) {
    // Later statements overwrite earlier ones, so a rule with several verdicts or port matches
    // reports the last of each.
    if (member(statement, "drop") != nullptr) rule.action = "Block";
    if (member(statement, "accept") != nullptr) rule.action = "Allow";
    const base::JsonValue* match = member(statement, "match");
    if (match == nullptr) continue;
    const base::JsonValue* left = member(*match, "left");
    const base::JsonValue* payload = left != nullptr ? member(*left, "payload") : nullptr;
    const base::JsonValue* right = member(*match, "right");
    // Only a plain number on the right is read; a set, range or other kind of match leaves
    // protocol and port as they were.
    if (payload == nullptr || right == nullptr || right->kind != base::JsonValue::Kind::number) continue;
    const std::string field = textOf(member(*payload, "field"));
    if (field != "dport" && field != "sport") continue;
    rule.protocol = base::toUpperAscii(textOf(member(*payload, "protocol")));
    // The port is kept as the number's own text, e.g. "443".
    rule.port = right->text;
  }
}

bool integerOf(const base::JsonValue* value, int64_t& out) {
  if (value == nullptr || value->kind != base::JsonValue::Kind::number) return false;
  // The whole text must be a base-10 integer that fits int64_t: "12.0" and "1e3" stop early, so
  // ptr differs from end, and an overflowing value sets ec.
  const char* end = value->text.data() + value->text.size();
  auto [ptr, ec] = std::from_chars(value->text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Deleting the table takes all our chains and rules with it.
std::vector<CommandSpec> nftRemoveAll() { return {nftDeleteTableCommand()}; }

}  // namespace

base::Result<std::vector<CommandSpec>> nftBlockCommands(const FirewallRequest& r) {
  return portRule(r, "Block", true, "drop");
}

base::Result<std::vector<CommandSpec>> nftAllowCommands(const FirewallRequest& r) {
  return portRule(r, "Allow", false, "accept");
}

CommandSpec nftListCommand() { return nft({"-j", "list", "table", std::string(kNftFamily), std::string(kNftTable)}); }

CommandSpec nftDeleteRuleCommand(std::string_view chain, int64_t handle) {
  return nft({"delete", "rule", std::string(kNftFamily), std::string(kNftTable), std::string(chain), "handle",
              std::to_string(handle)});
}

CommandSpec nftDeleteTableCommand() {
  return nft({"delete", "table", std::string(kNftFamily), std::string(kNftTable)});
}

// Handles are only known from a listing, so the preview shows the listing and one delete per verb
// with a placeholder where the handle goes; nftExecuteRemoveRule builds the commands that run.
base::Result<std::vector<CommandSpec>> nftRemovePreviewCommands(const FirewallRequest& r) {
  const std::string chain(chainOf(r.direction));
  std::vector<CommandSpec> commands{nftListCommand()};
  for (std::string_view verb : {"Block", "Allow"}) {
    commands.push_back(nft({"delete", "rule", std::string(kNftFamily), std::string(kNftTable), chain, "handle",
                            "(handle of " + ruleName(verb, r.protocol, r.port, r.direction) + ")"}));
  }
  return commands;
}

bool nftObjectMissing(std::string_view stderrText) {
  // The ENOENT message nft prints for a table or rule that is not there, matched as text.
  return stderrText.find("No such file or directory") != std::string_view::npos;
}

base::Result<std::vector<NftRule>> parseNftRules(std::string_view json) {
  auto value = base::parseJson(json);
  if (!value) return base::fail("nft listing: " + value.error().message());
  const base::JsonValue* items = member(*value, "nftables");
  if (items == nullptr || items->kind != base::JsonValue::Kind::array) {
    return base::fail("nft listing: no \"nftables\" list in its output");
  }
  std::vector<NftRule> rules;
  for (const auto& item : items->items) {
    const base::JsonValue* rule = member(item, "rule");
    if (rule == nullptr || rule->kind != base::JsonValue::Kind::object) continue;
    // Items that are not rules, rules of other tables and rules without our prefix are skipped
    // silently.
    if (textOf(member(*rule, "family")) != kNftFamily || textOf(member(*rule, "table")) != kNftTable) continue;
    NftRule found;
    found.rule.name = textOf(member(*rule, "comment"));
    if (!found.rule.name.starts_with(kRulePrefix)) continue;
    found.chain = textOf(member(*rule, "chain"));
    // One of our rules without an integer handle fails the whole listing, since a rule is deleted
    // by its handle.
    if (!integerOf(member(*rule, "handle"), found.handle)) {
      return base::fail("nft listing: rule " + found.rule.name + " has no handle");
    }
    // A chain other than input or output leaves the direction empty.
    found.rule.direction = found.chain == "input" ? "Inbound" : found.chain == "output" ? "Outbound" : "";
    if (const base::JsonValue* expr = member(*rule, "expr")) readExpressions(*expr, found.rule);
    found.rule.source = "nftables";
    rules.push_back(std::move(found));
  }
  return rules;
}

PlatformRules nftListRules(const base::Context& ctx) {
  CommandSpec command = nftListCommand();
  CommandOutput run = commandOutput(ctx, command.name, command.args);
  PlatformRules out;
  if (run.error && nftObjectMissing(run.stderrText)) {
    // No rule was ever added here, or all were removed with the table.
    out.rules.emplace();
    return out;
  }
  // Output is kept only past the missing-table case, which returns without it.
  out.stdoutText = std::move(run.stdoutText);
  out.stderrText = std::move(run.stderrText);
  if (run.error) {
    out.error = std::move(run.error);
    return out;
  }
  auto rules = parseNftRules(out.stdoutText);
  if (!rules) {
    out.error = rules.error();
    return out;
  }
  // Rules are set only on success, so absent rules with an error mark a failed listing and an
  // empty list means none of ours exist.
  out.rules.emplace();
  for (auto& found : *rules) out.rules->push_back(std::move(found.rule));
  return out;
}

FirewallOutcome nftExecuteRemoveRule(const base::Context& ctx, const FirewallRequest& request, FirewallResult result) {
  std::vector<CommandSpec> ran;
  std::string stdoutText, stderrText;
  auto finish = [&](std::string status) {
    result.status = std::move(status);
    // The report lists what actually ran, with real handles, not the preview's placeholders.
    result.commands = commandStrings(ran);
    result.stdOut = std::string(base::trimSpace(stdoutText));
    result.stdErr = std::string(base::trimSpace(stderrText));
  };
  auto failed = [&](base::Error error) -> FirewallOutcome {
    finish("failed");
    result.exitError = error.message();
    return {std::move(result), std::move(error)};
  };

  ran.push_back(nftListCommand());
  CommandOutput listed = commandOutput(ctx, ran.back().name, ran.back().args);
  if (listed.error && nftObjectMissing(listed.stderrText)) {
    finish("applied");  // no table, so no rule of ours either
    return {std::move(result), std::nullopt};
  }
  // The listing's output is kept only when it failed; a good listing is parsed, not reported.
  if (listed.error) {
    stdoutText += listed.stdoutText;
    stderrText += listed.stderrText;
    return failed(*listed.error);
  }
  auto rules = parseNftRules(listed.stdoutText);
  if (!rules) return failed(rules.error());

  // Both verbs are sought, so removing TCP Inbound 80 deletes Ostrel-Block-Inbound-80-TCP and
  // Ostrel-Allow-Inbound-80-TCP, and every rule carrying either name, duplicates included.
  for (std::string_view verb : {"Block", "Allow"}) {
    const std::string name = ruleName(verb, request.protocol, request.port, request.direction);
    for (const auto& found : *rules) {
      if (found.rule.name != name) continue;
      // The chain comes from the listing, as a handle is only unique within its chain.
      ran.push_back(nftDeleteRuleCommand(found.chain, found.handle));
      CommandOutput run = commandOutput(ctx, ran.back().name, ran.back().args);
      // Gone since the listing (another removal got there first): the wanted state.
      if (run.error && nftObjectMissing(run.stderrText)) continue;
      stdoutText += run.stdoutText;
      stderrText += run.stderrText;
      if (run.error) return failed(*run.error);
    }
  }
  // With no rule matching, only the listing ran and the status is still "applied".
  finish("applied");
  return {std::move(result), std::nullopt};
}

FirewallOutcome nftExecuteRemoveAll(const base::Context& ctx, FirewallResult result) {
  CommandSpec command = nftDeleteTableCommand();
  CommandOutput run = commandOutput(ctx, command.name, command.args);
  // A missing table counts as applied with no output kept; the commands were set by the caller
  // from nftRemoveAll.
  if (run.error && nftObjectMissing(run.stderrText)) {
    result.status = "applied";  // nothing of ours was there
    return {std::move(result), std::nullopt};
  }
  result.stdOut = std::string(base::trimSpace(run.stdoutText));
  result.stdErr = std::string(base::trimSpace(run.stderrText));
  if (run.error) {
    result.status = "failed";
    result.exitError = run.error->message();
    return {std::move(result), std::move(run.error)};
  }
  result.status = "applied";
  return {std::move(result), std::nullopt};
}

const FirewallPlatform& nftablesFirewall() {
  // Built once on first use; its allow note is added to allow-port previews.
  static const FirewallPlatform kPlatform{
      .name = "linux",
      .block = nftBlockCommands,
      .allow = nftAllowCommands,
      .allowPreviewNote = kNftAllowNote,
      .remove = nftRemovePreviewCommands,
      .executeRemove = nftExecuteRemoveRule,
      .removeAll = nftRemoveAll,
      .executeRemoveAll = nftExecuteRemoveAll,
      .list = nftListRules,
  };
  return kPlatform;
}

}  // namespace ostrel::actions
