// Firewall requests, previews and rule inventories: everything that is decided before
// or without a child process.

#include "actions/firewall.h"

#include <gtest/gtest.h>

#include "actions/rules.h"

namespace ostrel::actions {
namespace {

std::string json(const FirewallResult& r) {
  base::JsonWriter w;
  writeFirewallResult(w, r);
  return w.take();
}

std::string json(const FirewallRulesResult& r) {
  base::JsonWriter w;
  writeFirewallRulesResult(w, r);
  return w.take();
}

// A context that has already ended: anything that tried to run a program would fail.
base::Context endedContext() {
  base::Context ctx = base::Context().withCancel();
  ctx.cancel();
  return ctx;
}

TEST(FirewallRequest, NormalisationChecksProtocolThenPortThenDirection) {
  struct Case {
    std::string protocol;
    int64_t port;
    std::string direction;
    std::string error;  // empty: accepted
    std::string wantProtocol, wantDirection;
  } cases[] = {
      {" tcp ", 445, "", "", "TCP", "Inbound"},
      {"Udp", 53, "OUTBOUND", "", "UDP", "Outbound"},
      {"\t\xc2\xa0TCP\n", 1, " inBound ", "", "TCP", "Inbound"},
      {"udp", 65535, "outbound", "", "UDP", "Outbound"},
      {"tcp", 80, "   ", "", "TCP", "Inbound"},
      {"icmp", 0, "sideways", "protocol must be TCP or UDP", "", ""},
      {"", 80, "", "protocol must be TCP or UDP", "", ""},
      {"t cp", 80, "", "protocol must be TCP or UDP", "", ""},
      {"sctp", 80, "", "protocol must be TCP or UDP", "", ""},
      {"udp", 65536, "in", "port must be between 1 and 65535", "", ""},
      {"tcp", 0, "", "port must be between 1 and 65535", "", ""},
      {"tcp", -1, "", "port must be between 1 and 65535", "", ""},
      {"tcp", int64_t{1} << 40, "", "port must be between 1 and 65535", "", ""},
      {"tcp", 445, "in", "direction must be Inbound or Outbound", "", ""},
      {"tcp", 445, "out", "direction must be Inbound or Outbound", "", ""},
      {"tcp", 445, "in bound", "direction must be Inbound or Outbound", "", ""},
      {"tcp", 445, "Inbound;", "direction must be Inbound or Outbound", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + std::to_string(c.port) + "/" + c.direction);
    auto r = normalizeFirewallRequest(c.protocol, c.port, c.direction, true, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Protocol, c.wantProtocol);
      EXPECT_EQ(r->Port, c.port);
      EXPECT_EQ(r->Direction, c.wantDirection);
      EXPECT_TRUE(r->Confirm);
      EXPECT_FALSE(r->DryRun);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(FirewallRequest, RuleNamesFollowTheActionWord) {
  EXPECT_EQ(ruleNameForAction("block-port", "TCP", 445, "Inbound"), "Ostrel-Block-Inbound-445-TCP");
  EXPECT_EQ(ruleNameForAction("allow-port", "UDP", 53, "Outbound"), "Ostrel-Allow-Outbound-53-UDP");
  EXPECT_EQ(ruleNameForAction("remove-rule", "TCP", 445, "Inbound"), "Ostrel-Rule-Inbound-445-TCP");
  EXPECT_EQ(ruleNameForAction("", "TCP", 1, "Outbound"), "Ostrel-Rule-Outbound-1-TCP");
}

// Only confirm=true with dryRun=false would run anything; every other combination is a
// preview reporting dryRun true. The context has ended, so a command that ran would
// have failed the action.
TEST(FirewallPreview, PortActionsReportTheirCommandsAndRunNothing) {
  const std::string blockMessage =
      R"("message":"Preview only. Set confirm=true and dryRun=false to apply this firewall change."})";
  struct Case {
    FirewallAction action;
    std::string protocol;
    int64_t port;
    std::string direction;
    bool confirm, dryRun;
    std::string want;
  } cases[] = {
      {BlockPort, " tcp ", 445, "", false, false,
       R"({"action":"block-port","status":"preview","ruleName":"Ostrel-Block-Inbound-445-TCP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall add rule name=Ostrel-Block-Inbound-445-TCP dir=in )"
       R"(action=block protocol=TCP localport=445"],)" +
           blockMessage},
      {BlockPort, "tcp", 445, "", true, true,
       R"({"action":"block-port","status":"preview","ruleName":"Ostrel-Block-Inbound-445-TCP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall add rule name=Ostrel-Block-Inbound-445-TCP dir=in )"
       R"(action=block protocol=TCP localport=445"],)" +
           blockMessage},
      {AllowPort, "udp", 53, "OUTBOUND", false, true,
       R"({"action":"allow-port","status":"preview","ruleName":"Ostrel-Allow-Outbound-53-UDP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall add rule name=Ostrel-Allow-Outbound-53-UDP dir=out )"
       R"(action=allow protocol=UDP localport=53"],)" +
           blockMessage},
      {RemoveRule, "TCP", 445, "inbound", false, false,
       R"({"action":"remove-rule","status":"preview","ruleName":"Ostrel-Rule-Inbound-445-TCP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall delete rule name=Ostrel-Block-Inbound-445-TCP",)"
       R"("netsh advfirewall firewall delete rule name=Ostrel-Allow-Inbound-445-TCP"],)"
       R"("message":"Preview only. Set confirm=true and dryRun=false to remove matching Ostrel-owned firewall rules."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 40));
    auto outcome = c.action(endedContext(), c.protocol, c.port, c.direction, c.confirm, c.dryRun);
    EXPECT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(json(outcome.result), c.want);
  }
}

TEST(FirewallPreview, RemoveAllPreviewsItsPipeline) {
  for (auto [confirm, dryRun] : {std::pair{false, false}, {true, true}, {false, true}}) {
    auto outcome = RemoveAllRules(endedContext(), confirm, dryRun);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(json(outcome.result),
              R"({"action":"remove-all-rules","status":"preview","ruleName":"Ostrel-*","platform":"windows",)"
              R"("dryRun":true,"commands":["powershell -NoProfile -ExecutionPolicy Bypass -Command )"
              R"(Get-NetFirewallRule -DisplayName 'Ostrel-*' -ErrorAction SilentlyContinue | )"
              R"(Where-Object { $_.DisplayName -clike 'Ostrel-*' } | )"
              R"(Remove-NetFirewallRule"],"message":"Preview only. Set confirm=true and dryRun=false to remove all )"
              R"(Ostrel-owned firewall rules."})");
  }
}

TEST(FirewallPreview, RefusedRequestGivesTheEmptyResult) {
  struct Case {
    FirewallAction action;
    std::string protocol;
    int64_t port;
    std::string error;
  } cases[] = {
      {BlockPort, "tcp", 0, "port must be between 1 and 65535"},
      {AllowPort, "icmp", 0, "protocol must be TCP or UDP"},
      {RemoveRule, "sctp", 99999, "protocol must be TCP or UDP"},
  };
  for (const auto& c : cases) {
    auto outcome = c.action(base::Context(), c.protocol, c.port, "", true, false);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), c.error);
    EXPECT_EQ(json(outcome.result),
              R"({"action":"","status":"","ruleName":"","platform":"","dryRun":false,"commands":null})");
  }
}

TEST(FirewallCommands, DisplayFormJoinsProgramAndArguments) {
  std::vector<commandSpec> commands = {
      netshAddRule("UDP", 53, "Outbound", "allow", "Ostrel-Allow-Outbound-53-UDP"),
      {"netsh", {}, false},
      {"powershell", {"-Command", "a b", ""}, true},
  };
  EXPECT_EQ(commandStrings(commands),
            (std::vector<std::string>{
                "netsh advfirewall firewall add rule name=Ostrel-Allow-Outbound-53-UDP dir=out action=allow "
                "protocol=UDP localport=53",
                "netsh",
                "powershell -Command a b",
            }));
  EXPECT_EQ(commands[0].args.size(), 9u) << "every part is one argument, none quoted";
  EXPECT_FALSE(commands[0].ignoreError);
}

TEST(FirewallInventory, ParsesEmptyOneOrManyAndKeepsOnlyOurRules) {
  struct Case {
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {" \r\n\t", {}},
      {"null", {}},
      {"[]", {}},
      {R"({"name":"Ostrel-Block-Inbound-445-TCP","action":"Block","source":"windows-firewall"})",
       {"Ostrel-Block-Inbound-445-TCP"}},
      {R"({"name":"","action":"Block"})", {}},
      {R"({"name":"Other-Rule"})", {}},
      {"\r\n[\r\n  {\"name\": \"Ostrel-Allow-Outbound-53-UDP\"},\r\n  {\"name\": \"Core Networking\"},\r\n"
       "  {\"name\": \"ostrel-block-inbound-1-TCP\"},\r\n  {\"name\": \"Ostrel-Block-Inbound-445-TCP\"}\r\n]\r\n",
       {"Ostrel-Allow-Outbound-53-UDP", "Ostrel-Block-Inbound-445-TCP"}},
      {R"([null, {"name":"Ostrel-X"}])", {"Ostrel-X"}},
      {R"({"NAME":"Ostrel-Case","Extra":{"nested":[1,2]}})", {"Ostrel-Case"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto rules = parseWindowsRules(c.output);
    ASSERT_TRUE(rules) << rules.error().message();
    std::vector<std::string> names;
    for (const auto& r : *rules) names.push_back(r.Name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(FirewallInventory, OutputThatIsNoRuleFails) {
  struct Case {
    std::string output;
    std::string error;
  } cases[] = {
      {R"({"name":"Ostrel-Block-Inbound-445-TCP","port":445})",
       "json: cannot unmarshal number into field FirewallRule.port of type string"},
      {R"([{"name":"Ostrel-Block-Inbound-445-TCP","port":445}])",
       "json: cannot unmarshal array into value of type FirewallRule"},
      {"[1]", "json: cannot unmarshal array into value of type FirewallRule"},
      {"\"text\"", "json: cannot unmarshal string into value of type FirewallRule"},
      {"Get-NetFirewallRule : not recognized", "invalid character 'G' at offset 0"},
      {"{\"name\":", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto rules = parseWindowsRules(c.output);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

TEST(FirewallInventory, DecodingKeepsEveryFieldAndEmptyTextChangesNothing) {
  FirewallRule rule;
  ASSERT_TRUE(unmarshalJSONOutput(R"({"Name":"n","ACTION":"Block","direction":"Inbound","protocol":"TCP",)"
                                  R"("port":"445","source":"windows-firewall","raw":"r","other":true})",
                                  rule));
  EXPECT_EQ(rule.Name, "n");
  EXPECT_EQ(rule.Action, "Block");
  EXPECT_EQ(rule.Direction, "Inbound");
  EXPECT_EQ(rule.Protocol, "TCP");
  EXPECT_EQ(rule.Port, "445");
  EXPECT_EQ(rule.Source, "windows-firewall");
  EXPECT_EQ(rule.Raw, "r");
  ASSERT_TRUE(unmarshalJSONOutput("  ", rule));
  EXPECT_EQ(rule.Name, "n");
  std::vector<FirewallRule> list = {rule};
  ASSERT_TRUE(unmarshalJSONOutput("\n", list));
  EXPECT_EQ(list.size(), 1u);
}

TEST(FirewallInventory, ResultOmitsEmptyKeysAndShowsAFailedListAsNull) {
  FirewallRulesResult listed;
  listed.Platform = "windows";
  listed.Rules = std::vector<FirewallRule>{
      {"Ostrel-Block-Inbound-445-TCP", "Block", "Inbound", "TCP", "445", "windows-firewall", ""},
      {"Ostrel-Bare", "", "", "", "", "", ""},
  };
  EXPECT_EQ(json(listed), R"({"platform":"windows","rules":[{"name":"Ostrel-Block-Inbound-445-TCP","action":"Block",)"
                          R"("direction":"Inbound","protocol":"TCP","port":"445","source":"windows-firewall"},)"
                          R"({"name":"Ostrel-Bare","source":""}]})");
  listed.Rules = std::vector<FirewallRule>{};
  EXPECT_EQ(json(listed), R"({"platform":"windows","rules":[]})");
  FirewallRulesResult failed{"windows", std::nullopt, "out", "err"};
  EXPECT_EQ(json(failed), R"({"platform":"windows","rules":null,"stdout":"out","stderr":"err"})");
}

TEST(FirewallRemoval, MissingRuleIsRecognisedInAnyLetterCase) {
  struct Case {
    std::string text;
    bool missing;
  } cases[] = {
      {"\nNo rules match the specified criteria.\n", true},
      {"NO RULES MATCH", true},
      {"out\nno rules match the specified criteria.", true},
      {"The requested operation requires elevation (Run as administrator).", false},
      {"", false},
      {"no rule matches", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(windowsRuleMissing(c.text), c.missing);
  }
}

}  // namespace
}  // namespace ostrel::actions
