// Firewall requests, previews and rule inventories: everything that is decided before
// or without a child process.

#include "actions/firewall.h"

#include <gtest/gtest.h>

#include "actions/firewall_platform.h"
#include "actions/nftables.h"
#include "actions/rules.h"

namespace ostrel::actions {
namespace {

// Renders a FirewallResult to its JSON text. The tests then compare key order, omitted keys and
// every value in one string equality instead of field by field.
std::string json(const FirewallResult& r) {
  base::JsonWriter w;
  writeFirewallResult(w, r);
  return w.take();
}

// Does the same for a rule listing. The inventory tests rely on it to see which empty keys are
// left out and how an absent list prints.
std::string json(const FirewallRulesResult& r) {
  base::JsonWriter w;
  writeFirewallRulesResult(w, r);
  return w.take();
}

// A context that has already ended: anything that tried to run a program would fail.
base::Context endedContext() {
  // withCancel gives a context that cancel() can end. Cancelling before returning means every
  // caller gets one that is already over.
  base::Context ctx = base::Context().withCancel();
  ctx.cancel();
  return ctx;
}

using PortAction = FirewallOutcome (*)(const FirewallPlatform&, const base::Context&, const std::string&, int64_t,
                                       const std::string&, bool, bool);

// The cases show the check order. {"icmp", 0, "sideways"} is wrong in all three and reports only
// the protocol. {"udp", 65536, "in"} reports the port rather than the short direction. Trimming
// removes the tab, the newline and the multibyte character around TCP. A blank or empty direction
// becomes Inbound. Letter case is folded for both protocol and direction.
TEST(FirewallRequest, NormalisationChecksProtocolThenPortThenDirection) {
  struct Case {
    std::string protocol;
    int64_t port;
    std::string direction;
    std::string error;  // empty: accepted
    // These are the canonical spellings expected back. They are read only when the case is
    // accepted.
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
  // Every case goes through the same call, so one table covers accepted and refused inputs alike.
  for (const auto& c : cases) {
    // Labels a failing expectation with the raw inputs. Without it, a failure in the loop would
    // not say which row broke.
    SCOPED_TRACE(c.protocol + "/" + std::to_string(c.port) + "/" + c.direction);
    // confirm=true and dryRun=false are passed so the accepted branch can check that both flags
    // come back unchanged in the request.
    auto r = normalizeFirewallRequest(c.protocol, c.port, c.direction, true, false);
    if (c.error.empty()) {
      // ASSERT stops the case before r is dereferenced when it was refused. The streamed message
      // tells why it was refused.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->protocol, c.wantProtocol);
      // The port comes back exactly as given, with no clamping. Both ends, 1 and 65535, are
      // accepted, while 0, -1, 65536 and 2^40 are not.
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->direction, c.wantDirection);
      EXPECT_TRUE(r->confirm);
      EXPECT_FALSE(r->dryRun);
    } else {
      // A refused request must carry no value. Its message is compared word for word, so rewording
      // an error breaks these rows.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Names take the form Ostrel-<Word>-<Direction>-<port>-<protocol>. block-port gives Block and
// allow-port gives Allow. Any other word, including remove-rule and the empty string, falls back
// to Rule.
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
  // This is the closing message shared by the block and allow previews. The nftables allow preview
  // adds its own warning, and the removals use a different sentence.
  const std::string blockMessage =
      R"("message":"Preview only. Set confirm=true and dryRun=false to apply this firewall change."})";
  // Each row names the action function, the platform to build commands for, the raw request, both
  // flags and the whole expected JSON.
  struct Case {
    PortAction action;
    const FirewallPlatform& platform;
    std::string protocol;
    int64_t port;
    std::string direction;
    // The rows use false/false, true/true and false/true. Each of these must come back as a
    // preview whose JSON says dryRun true.
    bool confirm, dryRun;
    std::string want;
  } cases[] = {
      {blockPortOn, windowsFirewall(), " tcp ", 445, "", false, false,
       R"({"action":"block-port","status":"preview","ruleName":"Ostrel-Block-Inbound-445-TCP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall add rule name=Ostrel-Block-Inbound-445-TCP dir=in )"
       R"(action=block protocol=TCP localport=445"],)" +
           blockMessage},
      {blockPortOn, windowsFirewall(), "tcp", 445, "", true, true,
       R"({"action":"block-port","status":"preview","ruleName":"Ostrel-Block-Inbound-445-TCP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall add rule name=Ostrel-Block-Inbound-445-TCP dir=in )"
       R"(action=block protocol=TCP localport=445"],)" +
           blockMessage},
      {allowPortOn, windowsFirewall(), "udp", 53, "OUTBOUND", false, true,
       R"({"action":"allow-port","status":"preview","ruleName":"Ostrel-Allow-Outbound-53-UDP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall add rule name=Ostrel-Allow-Outbound-53-UDP dir=out )"
       R"(action=allow protocol=UDP localport=53"],)" +
           blockMessage},
      {removeRuleOn, windowsFirewall(), "TCP", 445, "inbound", false, false,
       R"({"action":"remove-rule","status":"preview","ruleName":"Ostrel-Rule-Inbound-445-TCP","platform":"windows",)"
       R"("dryRun":true,"commands":["netsh advfirewall firewall delete rule name=Ostrel-Block-Inbound-445-TCP",)"
       R"("netsh advfirewall firewall delete rule name=Ostrel-Allow-Inbound-445-TCP"],)"
       R"("message":"Preview only. Set confirm=true and dryRun=false to remove matching Ostrel-owned firewall rules."})"},
      // nftables: the table and chain made on first use, a block first in its chain,
      // the comment quoted; an allow with its note on what lies outside our table.
      {blockPortOn, nftablesFirewall(), " tcp ", 445, "", false, false,
       R"({"action":"block-port","status":"preview","ruleName":"Ostrel-Block-Inbound-445-TCP","platform":"linux",)"
       R"("dryRun":true,"commands":["nft add table inet ostrel",)"
       R"("nft add chain inet ostrel input { type filter hook input priority 0 ; policy accept ; }",)"
       R"("nft insert rule inet ostrel input tcp dport 445 drop comment \"Ostrel-Block-Inbound-445-TCP\""],)" +
           blockMessage},
      {allowPortOn, nftablesFirewall(), "udp", 53, "OUTBOUND", true, true,
       R"({"action":"allow-port","status":"preview","ruleName":"Ostrel-Allow-Outbound-53-UDP","platform":"linux",)"
       R"("dryRun":true,"commands":["nft add table inet ostrel",)"
       R"("nft add chain inet ostrel output { type filter hook output priority 0 ; policy accept ; }",)"
       R"("nft add rule inet ostrel output udp sport 53 accept comment \"Ostrel-Allow-Outbound-53-UDP\""],)"
       R"("message":"Preview only. Set confirm=true and dryRun=false to apply this firewall change. On Linux an )"
       R"(allow rule accepts the traffic in Ostrel's own nftables table (inet ostrel) only; a rule of another table )"
       R"(or firewall tool can still drop it."})"},
      {removeRuleOn, nftablesFirewall(), "TCP", 445, "inbound", false, false,
       R"({"action":"remove-rule","status":"preview","ruleName":"Ostrel-Rule-Inbound-445-TCP","platform":"linux",)"
       R"("dryRun":true,"commands":["nft -j list table inet ostrel",)"
       R"j("nft delete rule inet ostrel input handle (handle of Ostrel-Block-Inbound-445-TCP)",)j"
       R"j("nft delete rule inet ostrel input handle (handle of Ostrel-Allow-Inbound-445-TCP)"],)j"
       R"("message":"Preview only. Set confirm=true and dryRun=false to remove matching Ostrel-owned firewall rules."})"},
  };
  // Here the Windows remove preview deletes both the Block and the Allow name for that port and
  // direction, although its ruleName uses the Rule form. The nftables remove preview lists the
  // table first and then deletes by handle, naming the handle it still has to look up.
  for (const auto& c : cases) {
    // Labels a failure with the first forty characters of the expected JSON.
    SCOPED_TRACE(c.want.substr(0, 40));
    // Each call gets a fresh ended context. If a command really ran, it would fail and set
    // outcome.error.
    auto outcome = c.action(c.platform, endedContext(), c.protocol, c.port, c.direction, c.confirm, c.dryRun);
    // The streamed message is evaluated only when the expectation fails, which is when
    // outcome.error holds a value.
    EXPECT_FALSE(outcome.error) << outcome.error->message();
    // Comparing the full JSON also pins the command order. For nftables that order is table, then
    // chain, then rule, so a rule is never added before its chain.
    EXPECT_EQ(json(outcome.result), c.want);
  }
}

// Removing everything is a single command on each platform. On Windows it is one PowerShell
// pipeline whose -clike keeps only display names matching Ostrel-* with case respected. On
// nftables it deletes the whole inet ostrel table.
TEST(FirewallPreview, RemoveAllPreviewsItsPipeline) {
  // These are the same three preview combinations. confirm=true with dryRun=false is left out
  // because it would apply the change.
  for (auto [confirm, dryRun] : {std::pair{false, false}, {true, true}, {false, true}}) {
    auto outcome = removeAllRulesOn(windowsFirewall(), endedContext(), confirm, dryRun);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(json(outcome.result),
              R"({"action":"remove-all-rules","status":"preview","ruleName":"Ostrel-*","platform":"windows",)"
              R"("dryRun":true,"commands":["powershell -NoProfile -ExecutionPolicy Bypass -Command )"
              R"(Get-NetFirewallRule -DisplayName 'Ostrel-*' -ErrorAction SilentlyContinue | )"
              R"(Where-Object { $_.DisplayName -clike 'Ostrel-*' } | )"
              R"(Remove-NetFirewallRule"],"message":"Preview only. Set confirm=true and dryRun=false to remove all )"
              R"(Ostrel-owned firewall rules."})");
    // This is the same request against nftables, within the same loop iteration, so every
    // combination is checked on both platforms.
    auto nft = removeAllRulesOn(nftablesFirewall(), endedContext(), confirm, dryRun);
    EXPECT_FALSE(nft.error);
    EXPECT_EQ(json(nft.result),
              R"({"action":"remove-all-rules","status":"preview","ruleName":"Ostrel-*","platform":"linux",)"
              R"("dryRun":true,"commands":["nft delete table inet ostrel"],"message":"Preview only. Set )"
              R"(confirm=true and dryRun=false to remove all Ostrel-owned firewall rules."})");
  }
}

// The actions without a named firewall use this machine's.
TEST(FirewallPreview, PlainActionsUseThisMachinesFirewall) {
#ifdef _WIN32
  // The expected name is fixed at compile time. A _WIN32 build expects windows; any other build
  // expects linux.
  const std::string_view expected = "windows";
#else
  const std::string_view expected = "linux";
#endif
  // hostFirewall is what the plain actions use, so its name has to match the platform each preview
  // reports.
  EXPECT_EQ(hostFirewall().name, expected);
  // confirm=false keeps this a preview. The ended context would make any command that ran fail.
  EXPECT_EQ(blockPort(endedContext(), "tcp", 445, "", false, false).result.platform, expected);
  EXPECT_EQ(removeRule(endedContext(), "tcp", 445, "", false, false).result.platform, expected);
  EXPECT_EQ(removeAllRules(endedContext(), false, false).result.platform, expected);
}

// A refused request returns an error and leaves the result in its default state.
TEST(FirewallPreview, RefusedRequestGivesTheEmptyResult) {
  struct Case {
    FirewallAction action;
    std::string protocol;
    int64_t port;
    std::string error;
  } cases[] = {
      {blockPort, "tcp", 0, "port must be between 1 and 65535"},
      {allowPort, "icmp", 0, "protocol must be TCP or UDP"},
      {removeRule, "sctp", 99999, "protocol must be TCP or UDP"},
  };
  for (const auto& c : cases) {
    // An unended context, confirm=true and dryRun=false are the one combination that would apply a
    // change. Validation still refuses the request and leaves no commands in the result.
    auto outcome = c.action(base::Context(), c.protocol, c.port, "", true, false);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), c.error);
    // The empty result keeps empty strings and dryRun false. commands prints as null rather than
    // [], and no message key appears.
    EXPECT_EQ(json(outcome.result),
              R"({"action":"","status":"","ruleName":"","platform":"","dryRun":false,"commands":null})");
  }
}

// commandStrings joins the program and its arguments with single spaces and adds no quoting.
TEST(FirewallCommands, DisplayFormJoinsProgramAndArguments) {
  std::vector<CommandSpec> commands = {
      netshAddRule("UDP", 53, "Outbound", "allow", "Ostrel-Allow-Outbound-53-UDP"),
      {"netsh", {}, false},
      {"powershell", {"-Command", "a b", ""}, true},
  };
  // The display strings keep the order of the commands they come from.
  EXPECT_EQ(commandStrings(commands),
            (std::vector<std::string>{
                "netsh advfirewall firewall add rule name=Ostrel-Allow-Outbound-53-UDP dir=out action=allow "
                "protocol=UDP localport=53",
                "netsh",
                "powershell -Command a b",
            }));
  // The nine arguments are advfirewall, firewall, add, rule and the five key=value parts. netsh
  // itself is the program, not an argument.
  EXPECT_EQ(commands[0].args.size(), 9u) << "every part is one argument, none quoted";
  // netshAddRule leaves ignoreError false, so a failing add is not passed over.
  EXPECT_FALSE(commands[0].ignoreError);
}

// Empty, blank, null and [] output all mean no rules. A single object or an array is accepted.
// Only names starting with Ostrel- in exactly that case are kept, so the lower-case ostrel-block
// row and Core Networking are dropped. Listing order is kept.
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
    // The parsed names are collected in the order parseWindowsRules returns them, so the
    // comparison checks both filtering and order.
    auto rules = parseWindowsRules(c.output);
    ASSERT_TRUE(rules) << rules.error().message();
    std::vector<std::string> names;
    for (const auto& r : *rules) names.push_back(r.name);
    EXPECT_EQ(names, c.names);
  }
}

// A wrong field type inside a lone object names the field. The same object inside an array, or a
// bare number in an array, is reported only at the array level. Non-JSON text such as a PowerShell
// error reports the offset of the first bad character.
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
    // Each of these outputs must be refused rather than read as an empty inventory.
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

// Keys match in any letter case, and an unknown key such as "other" is ignored.
TEST(FirewallInventory, DecodingKeepsEveryFieldAndEmptyTextChangesNothing) {
  FirewallRule rule;
  ASSERT_TRUE(unmarshalJsonOutput(R"({"Name":"n","ACTION":"Block","direction":"Inbound","protocol":"TCP",)"
                                  R"("port":"445","source":"windows-firewall","raw":"r","other":true})",
                                  rule));
  EXPECT_EQ(rule.name, "n");
  EXPECT_EQ(rule.action, "Block");
  EXPECT_EQ(rule.direction, "Inbound");
  EXPECT_EQ(rule.protocol, "TCP");
  EXPECT_EQ(rule.port, "445");
  EXPECT_EQ(rule.source, "windows-firewall");
  EXPECT_EQ(rule.raw, "r");
  // Blank text succeeds and leaves the target untouched. name keeps its earlier value, and the
  // vector keeps its one element instead of being cleared.
  ASSERT_TRUE(unmarshalJsonOutput("  ", rule));
  EXPECT_EQ(rule.name, "n");
  std::vector<FirewallRule> list = {rule};
  ASSERT_TRUE(unmarshalJsonOutput("\n", list));
  EXPECT_EQ(list.size(), 1u);
}

// Within a rule, empty action, direction, protocol and port keys are left out, but name and source
// appear even when empty. An empty raw is left out as well.
TEST(FirewallInventory, ResultOmitsEmptyKeysAndShowsAFailedListAsNull) {
  FirewallRulesResult listed;
  listed.platform = "windows";
  listed.rules = std::vector<FirewallRule>{
      {"Ostrel-Block-Inbound-445-TCP", "Block", "Inbound", "TCP", "445", "windows-firewall", ""},
      {"Ostrel-Bare", "", "", "", "", "", ""},
  };
  EXPECT_EQ(json(listed), R"({"platform":"windows","rules":[{"name":"Ostrel-Block-Inbound-445-TCP","action":"Block",)"
                          R"("direction":"Inbound","protocol":"TCP","port":"445","source":"windows-firewall"},)"
                          R"({"name":"Ostrel-Bare","source":""}]})");
  // An empty list still prints as [], which keeps it apart from a listing that failed.
  listed.rules = std::vector<FirewallRule>{};
  EXPECT_EQ(json(listed), R"({"platform":"windows","rules":[]})");
  // The fields are platform, rules, stdout and stderr. nullopt prints as null, and the captured
  // output appears only when it is not empty.
  FirewallRulesResult failed{"windows", std::nullopt, "out", "err"};
  EXPECT_EQ(json(failed), R"({"platform":"windows","rules":null,"stdout":"out","stderr":"err"})");
}

// The text counts as missing when "no rules match" appears anywhere in it, in any letter case,
// even after other lines. "no rule matches" and empty text do not count.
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

// What nft 1.0.6 prints for our table with three rules, plus what must be passed over:
// a rule without our prefix, one without a comment, and entries of other kinds.
constexpr std::string_view kNftListing =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},)"
    R"( {"table": {"family": "inet", "name": "ostrel", "handle": 1}},)"
    R"( {"chain": {"family": "inet", "table": "ostrel", "name": "input", "handle": 1, "type": "filter",)"
    R"( "hook": "input", "prio": 0, "policy": "accept"}},)"
    R"( {"rule": {"family": "inet", "table": "ostrel", "chain": "input", "handle": 2,)"
    R"( "comment": "Ostrel-Block-Inbound-445-TCP", "expr": [{"match": {"op": "==", "left": {"payload":)"
    R"( {"protocol": "tcp", "field": "dport"}}, "right": 445}}, {"drop": null}]}},)"
    R"( {"rule": {"family": "inet", "table": "ostrel", "chain": "input", "handle": 3, "comment": "ostrel-mine",)"
    R"( "expr": [{"accept": null}]}},)"
    R"( {"rule": {"family": "inet", "table": "ostrel", "chain": "input", "handle": 6, "expr": [{"drop": null}]}},)"
    R"( {"rule": {"family": "inet", "table": "ostrel", "chain": "input", "handle": 7,)"
    R"( "comment": "Ostrel-Allow-Inbound-446-TCP", "expr": [{"match": {"op": "==", "left": {"payload":)"
    R"( {"protocol": "tcp", "field": "dport"}}, "right": 446}}, {"accept": null}]}},)"
    R"( {"rule": {"family": "inet", "table": "ostrel", "chain": "output", "handle": 5,)"
    R"( "comment": "Ostrel-Block-Outbound-53-UDP", "expr": [{"match": {"op": "==", "left": {"payload":)"
    R"( {"protocol": "udp", "field": "sport"}}, "right": 53}}, {"drop": null}]}}]})";

// Only rules whose comment starts with Ostrel- in exact case are returned. ostrel-mine, the
// uncommented handle 6 and the metainfo, table and chain entries are passed over. The expected
// JSON pins each rule's action, direction, protocol, port and a source of nftables.
TEST(FirewallNftables, ListingGivesOurRulesInOrderWithWhatTheyDo) {
  auto rules = parseNftRules(kNftListing);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 3u);
  // rules starts as an empty vector so push_back has a list to fill. Left as nullopt, the listing
  // would print null.
  FirewallRulesResult listed{"linux", std::vector<FirewallRule>{}, "", ""};
  for (const auto& found : *rules) listed.rules->push_back(found.rule);
  EXPECT_EQ(json(listed),
            R"({"platform":"linux","rules":[{"name":"Ostrel-Block-Inbound-445-TCP","action":"Block",)"
            R"("direction":"Inbound","protocol":"TCP","port":"445","source":"nftables"},)"
            R"({"name":"Ostrel-Allow-Inbound-446-TCP","action":"Allow","direction":"Inbound","protocol":"TCP",)"
            R"("port":"446","source":"nftables"},{"name":"Ostrel-Block-Outbound-53-UDP","action":"Block",)"
            R"("direction":"Outbound","protocol":"UDP","port":"53","source":"nftables"}]})");
  // The nft handles are kept with each rule. The output chain is kept too, and
  // nftDeleteRuleCommand takes both a chain and a handle.
  EXPECT_EQ(rules->at(0).handle, 2);
  EXPECT_EQ(rules->at(1).handle, 7);
  EXPECT_EQ(rules->at(2).chain, "output");

  // A listing with only metainfo succeeds with no rules rather than failing.
  auto empty = parseNftRules(R"({"nftables": [{"metainfo": {"json_schema_version": 1}}]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Every failure is prefixed "nft listing:". The nftables key must hold a list. One of our rules
// whose handle is the string "2" rather than a number is refused, and the error names the rule.
TEST(FirewallNftables, ListingThatIsNoRuleSetFails) {
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"", "nft listing: unexpected end of JSON input"},
      {"[]", "nft listing: no \"nftables\" list in its output"},
      {R"({"nftables": {}})", "nft listing: no \"nftables\" list in its output"},
      {R"({"nftables": [{"rule": {"family": "inet", "table": "ostrel", "chain": "input", "handle": "2",)"
       R"( "comment": "Ostrel-Block-Inbound-445-TCP"}}]})",
       "nft listing: rule Ostrel-Block-Inbound-445-TCP has no handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = parseNftRules(c.text);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

// Every command targets the inet ostrel table. The listing uses -j, the JSON form, which is the
// form the remove preview lists before deleting by handle.
TEST(FirewallNftables, CommandsForOneRuleByHandleAndForTheWholeTable) {
  EXPECT_EQ(commandStrings({nftDeleteRuleCommand("output", 12), nftDeleteTableCommand(), nftListCommand()}),
            (std::vector<std::string>{"nft delete rule inet ostrel output handle 12", "nft delete table inet ostrel",
                                      "nft -j list table inet ostrel"}));
  // A "No such file or directory" error counts as the object being absent. A permission error does
  // not.
  EXPECT_TRUE(nftObjectMissing("Error: No such file or directory\nlist table inet ostrel\n"));
  EXPECT_FALSE(nftObjectMissing("Error: Operation not permitted\n"));
}

}  // namespace
}  // namespace ostrel::actions
