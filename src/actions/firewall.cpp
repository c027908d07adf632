/*
 * Checks and canonicalises port requests, names the rules, builds the Windows netsh commands and
 * runs them. The public port actions hand this machine's firewall from hostFirewall() to the
 * platform-level functions, which call back into buildBlockCommands or buildAllowCommands and, for
 * a confirmed change, into executeFirewallCommands. Rule names all come from ruleName, so
 * creation, listing and removal compare the same text.
 */
#include "actions/firewall.h"

#include "actions/firewall_platform.h"
#include "base/ascii.h"
#include "base/strings.h"

namespace ostrel::actions {
namespace {

// A byte that continues a word: ASCII letters, digits, underscore and every byte at or above 0x80,
// so the bytes of a multi-byte UTF-8 character never start a new word.
bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Only the exact words pass afterwards, so letter case beyond ASCII cannot change
// which requests are accepted.
std::string titleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each byte after a non-word byte starts a word, so "inBOUND" becomes "Inbound" but "out-bound"
  // becomes "Out-Bound", which the exact comparison then refuses.
  bool wordStart = true;
  for (char c : text) {
    out += wordStart ? base::upperAscii(c) : base::lowerAscii(c);
    wordStart = !wordByte(c);
  }
  return out;
}

}  // namespace

// The fields get the addresses of r's members, so decoding through them fills r itself.
base::JsonFields firewallRequestFields(FirewallRequest& r) {
  base::JsonFields fields;
  fields.text("protocol", &r.protocol)
      .integer("port", &r.port)
      .text("direction", &r.direction)
      .boolean("confirm", &r.confirm)
      .boolean("dryRun", &r.dryRun);
  return fields;
}

void writeFirewallResult(base::JsonWriter& w, const FirewallResult& r) {
  w.beginObject();
  w.member("action", r.action);
  w.member("status", r.status);
  w.member("ruleName", r.ruleName);
  w.member("platform", r.platform);
  w.member("dryRun", r.dryRun);
  // The key is written in every case, as an array or as null, so a refused request (null) differs
  // from an action that built no commands (empty array).
  w.key("commands");
  if (r.commands) {
    w.beginArray();
    for (const auto& c : *r.commands) w.value(c);
    w.endArray();
  } else {
    w.null();
  }
  if (!r.message.empty()) w.member("message", r.message);
  if (!r.stdOut.empty()) w.member("stdout", r.stdOut);
  if (!r.stdErr.empty()) w.member("stderr", r.stdErr);
  if (!r.exitError.empty()) w.member("exitError", r.exitError);
  w.endObject();
}

// Example: (" udp ", 53, "", true, false) gives UDP, 53, "Inbound"; ("tcp", 0, …) fails on the
// port before the direction is looked at.
base::Result<FirewallRequest> normalizeFirewallRequest(const std::string& protocol, int64_t port,
                                                       const std::string& direction, bool confirm, bool dryRun) {
  FirewallRequest r;
  r.protocol = base::toUpperAscii(base::trimSpace(protocol));
  if (r.protocol != "TCP" && r.protocol != "UDP") return base::fail("protocol must be TCP or UDP");
  if (port < 1 || port > 65535) return base::fail("port must be between 1 and 65535");
  r.port = port;
  r.direction = titleCase(base::trimSpace(direction));
  // Checked after trimming, so a direction of only blanks also means inbound.
  if (r.direction.empty()) r.direction = "Inbound";
  if (r.direction != "Inbound" && r.direction != "Outbound") return base::fail("direction must be Inbound or Outbound");
  r.confirm = confirm;
  r.dryRun = dryRun;
  return r;
}

FirewallOutcome blockPort(const base::Context& ctx, const std::string& protocol, int64_t port,
                          const std::string& direction, bool confirm, bool dryRun) {
  return blockPortOn(hostFirewall(), ctx, protocol, port, direction, confirm, dryRun);
}

FirewallOutcome allowPort(const base::Context& ctx, const std::string& protocol, int64_t port,
                          const std::string& direction, bool confirm, bool dryRun) {
  return allowPortOn(hostFirewall(), ctx, protocol, port, direction, confirm, dryRun);
}

FirewallOutcome runFirewallAction(const base::Context& ctx, const std::string& action, const CommandBuilder& build,
                                  const FirewallRequest& request) {
  return runFirewallAction(ctx, hostFirewall(), action, build, request);
}

// Example: ("Block", "TCP", 8080, "Inbound") gives "Ostrel-Block-Inbound-8080-TCP".
std::string ruleName(std::string_view verb, const std::string& protocol, int64_t port, const std::string& direction) {
  std::string name(kRulePrefix);
  name += verb;
  name += '-';
  name += direction;
  name += '-';
  name += std::to_string(port);
  name += '-';
  name += protocol;
  return name;
}

std::string ruleNameForAction(std::string_view action, const std::string& protocol, int64_t port,
                              const std::string& direction) {
  // The builders create only Block and Allow names, so a "Rule" name reported for remove-rule
  // matches no created rule.
  std::string_view verb = action == "allow-port" ? "Allow" : action == "block-port" ? "Block" : "Rule";
  return ruleName(verb, protocol, port, direction);
}

CommandSpec netshAddRule(const std::string& protocol, int64_t port, const std::string& direction,
                         const std::string& action, const std::string& name) {
  // Each argument is its own element, so name=… reaches netsh intact without quoting; any
  // direction but "Outbound" becomes dir=in.
  return CommandSpec{"netsh",
                     {"advfirewall", "firewall", "add", "rule", "name=" + name,
                      std::string("dir=") + (direction == "Outbound" ? "out" : "in"), "action=" + action,
                      "protocol=" + protocol, "localport=" + std::to_string(port)},
                     false};
}

base::Result<std::vector<CommandSpec>> buildBlockCommands(const FirewallRequest& r) {
  return std::vector<CommandSpec>{
      netshAddRule(r.protocol, r.port, r.direction, "block", ruleName("Block", r.protocol, r.port, r.direction))};
}

base::Result<std::vector<CommandSpec>> buildAllowCommands(const FirewallRequest& r) {
  return std::vector<CommandSpec>{
      netshAddRule(r.protocol, r.port, r.direction, "allow", ruleName("Allow", r.protocol, r.port, r.direction))};
}

CommandOutput commandOutput(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  // A fresh bounded context per call, so each command gets the whole commandTimeout() instead of
  // sharing one deadline.
  base::Context bounded = ctx.withTimeout(commandTimeout());
  return runCommand(bounded, name, args);
}

FirewallOutcome executeFirewallCommands(const base::Context& ctx, const std::vector<CommandSpec>& commands,
                                        FirewallResult result) {
  // Output of all commands collects here and is trimmed once at the end, so only the outer blanks
  // go.
  std::string stdoutText, stderrText;
  auto finish = [&](std::string status) {
    result.status = std::move(status);
    result.stdOut = std::string(base::trimSpace(stdoutText));
    result.stdErr = std::string(base::trimSpace(stderrText));
  };
  for (const auto& command : commands) {
    CommandOutput run = commandOutput(ctx, command.name, command.args);
    stdoutText += run.stdoutText;
    stderrText += run.stderrText;
    // A failing command marked ignoreError adds only its output and the loop goes on; any other
    // failure stops here, so later commands never run.
    if (run.error && !command.ignoreError) {
      finish("failed");
      result.exitError = run.error->message();
      return {std::move(result), std::move(run.error)};
    }
  }
  finish("applied");
  return {std::move(result), std::nullopt};
}

std::vector<std::string> commandStrings(const std::vector<CommandSpec>& commands) {
  std::vector<std::string> out;
  out.reserve(commands.size());
  for (const auto& command : commands) {
    // Example: "netsh" with args {"advfirewall", "firewall"} gives "netsh advfirewall firewall";
    // with no args the trailing space is trimmed away.
    std::string line = command.name + " ";
    for (size_t i = 0; i < command.args.size(); ++i) {
      if (i > 0) line += ' ';
      line += command.args[i];
    }
    out.emplace_back(base::trimSpace(line));
  }
  return out;
}

}  // namespace ostrel::actions
