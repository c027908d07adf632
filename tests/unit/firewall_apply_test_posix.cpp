// Applied firewall actions and the rule inventory, with stand-in netsh, powershell and
// nft programs first on the search path: what ran, with which arguments, and what the
// actions made of the programs' output, exit codes and hangs. The real nftables is
// nftables_namespace_test_linux.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "actions/firewall.h"
#include "actions/firewall_platform.h"
#include "actions/nftables.h"
#include "actions/rules.h"
#include "support/stand_ins_posix.h"

namespace ostrel::actions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Step = ostrel::testing::StandIns::Step;
using Args = std::vector<std::string>;

// Serializes with the production writer, so the expected strings pin the field order and show that
// empty fields such as stderr and exitError are left out.
std::string json(const FirewallResult& r) {
  base::JsonWriter w;
  writeFirewallResult(w, r);
  return w.take();
}

class FirewallApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // When PATH is unset, oldPath_ stays empty and TearDown sets PATH to an empty string.
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    setenv("PATH", tools_.searchPath().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // Waits for the hanging call to be under way; its processes.
  std::vector<pid_t> awaitHang(const std::string& program, int call) {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (auto pids = tools_.hungProcesses(program, call)) return *pids;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << program << " never hung";
    return {};
  }

  ostrel::testing::StandIns tools_;
  std::string oldPath_;
};

TEST_F(FirewallApply, PreviewsRunNothing) {
  EXPECT_EQ(blockPortOn(windowsFirewall(), base::Context(), "tcp", 445, "", false, false).result.status, "preview");
  EXPECT_EQ(allowPortOn(windowsFirewall(), base::Context(), "tcp", 445, "", true, true).result.status, "preview");
  EXPECT_EQ(removeRuleOn(windowsFirewall(), base::Context(), "tcp", 445, "", false, true).result.status, "preview");
  EXPECT_EQ(removeAllRulesOn(windowsFirewall(), base::Context(), false, false).result.status, "preview");
  EXPECT_TRUE(tools_.calls("netsh").empty());
  EXPECT_TRUE(tools_.calls("powershell").empty());
}

TEST_F(FirewallApply, SucceedingBlockIsAppliedWithNineSeparateArguments) {
  tools_.script("netsh", {{"Ok.\r\n\r\n", "", 0, false}});
  // " tcp " is trimmed and upper-cased to TCP, and an empty direction becomes inbound: dir=in and
  // "Inbound" in the rule name.
  auto outcome = blockPortOn(windowsFirewall(), base::Context(), " tcp ", 445, "", true, false);
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  // Trailing "\r\n\r\n" is trimmed from stdout, the command is shown as its words joined by
  // spaces, and a success carries no stderr or exitError key.
  EXPECT_EQ(json(outcome.result),
            R"({"action":"block-port","status":"applied","ruleName":"Ostrel-Block-Inbound-445-TCP",)"
            R"("platform":"windows","dryRun":false,"commands":["netsh advfirewall firewall add rule )"
            R"(name=Ostrel-Block-Inbound-445-TCP dir=in action=block protocol=TCP localport=445"],"stdout":"Ok."})");
  // Nine separate argv entries: the tool gets no shell line and no quoting.
  EXPECT_EQ(tools_.calls("netsh"),
            (std::vector<Args>{{"advfirewall", "firewall", "add", "rule", "name=Ostrel-Block-Inbound-445-TCP", "dir=in",
                                "action=block", "protocol=TCP", "localport=445"}}));
}

TEST_F(FirewallApply, FailingAllowReportsOutputAndExitCode) {
  tools_.script("netsh",
                {{"\nThe requested operation requires elevation (Run as administrator).\n\n", "denied\n", 1, false}});
  // Lower-case "outbound" becomes dir=out and "Outbound" in the name; udp becomes UDP.
  auto outcome = allowPortOn(windowsFirewall(), base::Context(), "udp", 53, "outbound", true, false);
  ASSERT_TRUE(outcome.error);
  // The returned error carries the same text as exitError, and both ends of stdout are trimmed,
  // including the leading newline.
  EXPECT_EQ(outcome.error->message(), "exit status 1");
  EXPECT_EQ(json(outcome.result),
            R"({"action":"allow-port","status":"failed","ruleName":"Ostrel-Allow-Outbound-53-UDP",)"
            R"("platform":"windows","dryRun":false,"commands":["netsh advfirewall firewall add rule )"
            R"(name=Ostrel-Allow-Outbound-53-UDP dir=out action=allow protocol=UDP localport=53"],)"
            R"("stdout":"The requested operation requires elevation (Run as administrator).","stderr":"denied",)"
            R"("exitError":"exit status 1"})");
  EXPECT_EQ(tools_.calls("netsh").at(0).at(5), "dir=out");
}

// The third field marks a command whose failure is ignored. The first command exits 2 and the run
// goes on; the third exits 4 and stops it, so the fourth never runs. Outputs are joined raw and
// trimmed only once at the ends: "first\n"+"second\n"+"third" gives "first\nsecond\nthird".
TEST_F(FirewallApply, CommandsShareOneOutputAndIgnorableFailuresGoOn) {
  tools_.script("netsh", {{"first\n", "", 2, false}, {"second\n", "warn\n", 0, false}, {"third", "", 4, false}});
  std::vector<CommandSpec> commands = {
      {"netsh", {"one"}, true},
      {"netsh", {"two"}, false},
      {"netsh", {"three"}, false},
      {"netsh", {"four"}, false},
  };
  FirewallResult start;
  start.action = "custom";
  auto outcome = executeFirewallCommands(base::Context(), commands, start);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "exit status 4");
  EXPECT_EQ(outcome.result.status, "failed");
  // The action passed in through start is kept in the result.
  EXPECT_EQ(outcome.result.action, "custom");
  EXPECT_EQ(outcome.result.stdOut, "first\nsecond\nthird");
  EXPECT_EQ(outcome.result.stdErr, "warn");
  EXPECT_EQ(outcome.result.exitError, "exit status 4");
  EXPECT_EQ(tools_.calls("netsh"), (std::vector<Args>{{"one"}, {"two"}, {"three"}})) << "the fourth never ran";
}

// A removal runs two deletes for the port, the Block name first and then the Allow name, and
// reports the generic Rule name. The second delete exits 1 with "No rules match the specified
// criteria.", which still counts as applied.
TEST_F(FirewallApply, RemovingRulesThatDoNotExistIsNoFailure) {
  tools_.script("netsh", {{"Deleted 1 rule(s).\nOk.\n", "", 0, false},
                          {"\nNo rules match the specified criteria.\n\n", "", 1, false}});
  auto outcome = removeRuleOn(windowsFirewall(), base::Context(), "TCP", 445, "Inbound", true, false);
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.result.status, "applied");
  EXPECT_EQ(outcome.result.ruleName, "Ostrel-Rule-Inbound-445-TCP");
  // Raw concatenation "…Ok.\n" + "\nNo rules…\n\n", trimmed at both ends, keeps the blank line in
  // the middle.
  EXPECT_EQ(outcome.result.stdOut, "Deleted 1 rule(s).\nOk.\n\nNo rules match the specified criteria.");
  EXPECT_EQ(outcome.result.exitError, "");
  EXPECT_EQ(tools_.calls("netsh"),
            (std::vector<Args>{{"advfirewall", "firewall", "delete", "rule", "name=Ostrel-Block-Inbound-445-TCP"},
                               {"advfirewall", "firewall", "delete", "rule", "name=Ostrel-Allow-Inbound-445-TCP"}}));

  // The message may come on standard error too, and the first delete may be the one.
  tools_.reset();
  // Here the no-match message comes on stderr from the first delete, and the second delete still
  // runs.
  tools_.script("netsh", {{"", "No rules match the specified criteria.\r\n", 1, false}, {"Ok.", "", 0, false}});
  auto again = removeRuleOn(windowsFirewall(), base::Context(), "udp", 53, "outbound", true, false);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_EQ(again.result.status, "applied");
  EXPECT_EQ(again.result.stdOut, "Ok.");
  EXPECT_EQ(again.result.stdErr, "No rules match the specified criteria.");
}

// Any other exit-1 message is a real failure, so the second delete is never tried.
TEST_F(FirewallApply, OtherRemovalFailureStopsAtTheFirstCommand) {
  tools_.script("netsh", {{"The requested operation requires elevation.\n", "", 1, false}});
  auto outcome = removeRuleOn(windowsFirewall(), base::Context(), "tcp", 8080, "", true, false);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.result.status, "failed");
  EXPECT_EQ(outcome.result.exitError, "exit status 1");
  EXPECT_EQ(outcome.result.stdOut, "The requested operation requires elevation.");
  EXPECT_EQ(tools_.calls("netsh").size(), 1u);
}

TEST_F(FirewallApply, RemoveAllRunsOnePipelineAsOneArgument) {
  auto outcome = removeAllRulesOn(windowsFirewall(), base::Context(), true, false);
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.result.status, "applied");
  EXPECT_FALSE(outcome.result.dryRun);
  EXPECT_EQ(outcome.result.message, "");
  EXPECT_EQ(tools_.calls("powershell"),
            (std::vector<Args>{{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                "Get-NetFirewallRule -DisplayName 'Ostrel-*' -ErrorAction SilentlyContinue | "
                                "Where-Object { $_.DisplayName -clike 'Ostrel-*' } | Remove-NetFirewallRule"}}));

  // Exit 5 fails the action, and stderr is kept trimmed.
  tools_.script("powershell", {{"", "Access is denied.\n", 5, false}});
  auto failed = removeAllRulesOn(windowsFirewall(), base::Context(), true, false);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.result.status, "failed");
  EXPECT_EQ(failed.result.stdErr, "Access is denied.");
  EXPECT_EQ(failed.result.exitError, "exit status 5");
}

// The script prints a JSON array of two entries, and only the first one comes through into rules.
// The second scripted call prints nothing.
TEST_F(FirewallApply, InventoryReadsTheScriptsJson) {
  tools_.script("powershell",
                {{"[\r\n  {\"name\":\"Ostrel-Block-Inbound-445-TCP\",\"action\":\"Block\",\"direction\":\"Inbound\","
                  "\"protocol\":\"TCP\",\"port\":\"445\",\"source\":\"windows-firewall\"},\r\n"
                  "  {\"name\":\"Remote Desktop\",\"source\":\"windows-firewall\"}\r\n]\r\n",
                  "", 0, false},
                 {"", "", 0, false}});
  auto listed = listRulesOn(windowsFirewall(), base::Context());
  ASSERT_FALSE(listed.error) << listed.error->message();
  ASSERT_TRUE(listed.result.rules);
  ASSERT_EQ(listed.result.rules->size(), 1u);
  EXPECT_EQ(listed.result.rules->at(0).port, "445");
  EXPECT_EQ(listed.result.platform, "windows");
  // stdOut keeps the JSON text itself, with the CRLFs at its ends trimmed.
  EXPECT_TRUE(listed.result.stdOut.starts_with("[")) << "the JSON text itself, trimmed";
  EXPECT_TRUE(listed.result.stdOut.ends_with("]"));
  ASSERT_EQ(tools_.calls("powershell").size(), 1u);
  const Args args = tools_.calls("powershell")[0];
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(Args(args.begin(), args.begin() + 4), (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_TRUE(args[4].starts_with("$rules = Get-NetFirewallRule -DisplayName 'Ostrel-*'"));
  EXPECT_TRUE(args[4].ends_with("$rows | ConvertTo-Json -Depth 4"));

  // Empty output gives a list that is present but empty, unlike the failures below where rules is
  // absent.
  auto none = listRulesOn(windowsFirewall(), base::Context());
  ASSERT_FALSE(none.error);
  ASSERT_TRUE(none.result.rules);
  EXPECT_TRUE(none.result.rules->empty());
}

// A failing exit leaves rules absent (not empty) but keeps both outputs, trimmed.
TEST_F(FirewallApply, InventoryFailuresKeepTheOutputAndNoList) {
  tools_.script("powershell", {{"partial\n", "Get-NetFirewallRule : Access denied\n", 1, false},
                               {R"({"name":"Ostrel-Block-Inbound-445-TCP","port":445})", "", 0, false}});
  auto failed = listRulesOn(windowsFirewall(), base::Context());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "exit status 1");
  EXPECT_FALSE(failed.result.rules);
  EXPECT_EQ(failed.result.stdOut, "partial");
  EXPECT_EQ(failed.result.stdErr, "Get-NetFirewallRule : Access denied");

  // A numeric port does not decode into the string field, so the inventory fails with the
  // decoder's message, gives no list and keeps the raw stdout.
  auto numeric = listRulesOn(windowsFirewall(), base::Context());
  ASSERT_TRUE(numeric.error);
  EXPECT_EQ(numeric.error->message(), "json: cannot unmarshal number into field FirewallRule.port of type string");
  EXPECT_FALSE(numeric.result.rules);
  EXPECT_EQ(numeric.result.stdOut, R"({"name":"Ostrel-Block-Inbound-445-TCP","port":445})");
}

TEST_F(FirewallApply, HungToolIsKilledAtTheDeadline) {
  ScopedCommandTimeout shortDeadline(400ms);
  tools_.script("netsh", {{"working\n", "", 0, true}});
  auto started = Clock::now();
  auto outcome = blockPortOn(windowsFirewall(), base::Context(), "tcp", 445, "", true, false);
  auto took = Clock::now() - started;
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.result.status, "failed");
  EXPECT_EQ(outcome.result.exitError, "killed: context deadline exceeded");
  EXPECT_EQ(outcome.result.stdOut, "working");
  // The kill happens at the deadline and not at the 10 s bound, and output printed before the hang
  // is kept.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
  for (pid_t pid : awaitHang("netsh", 1)) EXPECT_TRUE(ostrel::testing::processEnds(pid)) << pid;

  // The inventory has the same deadline.
  tools_.script("powershell", {{"", "", 0, true}});
  auto listed = listRulesOn(windowsFirewall(), base::Context());
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->message(), "killed: context deadline exceeded");
  for (pid_t pid : awaitHang("powershell", 1)) EXPECT_TRUE(ostrel::testing::processEnds(pid)) << pid;
}

TEST_F(FirewallApply, EndOfTheCallersContextKillsTheTool) {
  tools_.script("netsh", {{"", "", 0, true}});
  base::Context request = base::Context().withCancel();
  std::vector<pid_t> hung;
  // The thread cancels the caller's context only once the first delete is known to hang, so the
  // cancel lands during the run.
  std::thread clientLeaves([&] {
    hung = awaitHang("netsh", 1);
    request.cancel();
  });
  auto outcome = removeRuleOn(windowsFirewall(), request, "tcp", 445, "", true, false);
  clientLeaves.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.result.status, "failed");
  EXPECT_EQ(outcome.result.exitError, "killed: context canceled");
  EXPECT_EQ(tools_.calls("netsh").size(), 1u) << "the second delete does not run";
  ASSERT_EQ(hung.size(), 2u);
  for (pid_t pid : hung) EXPECT_TRUE(ostrel::testing::processEnds(pid)) << pid;
}

TEST_F(FirewallApply, MissingToolFailsTheActionClearly) {
  setenv("PATH", "/nonexistent", 1);
  auto outcome = blockPortOn(windowsFirewall(), base::Context(), "tcp", 445, "", true, false);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.result.status, "failed");
  // The text names the missing program and the search path.
  EXPECT_EQ(outcome.result.exitError, "exec: \"netsh\": executable file not found in $PATH");
}

// nft's answer for a table that is not there, as it prints it.
const Step kNoTable{"", "Error: No such file or directory\nlist table inet ostrel\n                ^^^^^^\n", 1, false};

// Mimics nft's JSON listing of the table: metainfo, the table object, then the rules. Each rule
// string from nftRule starts with ", ", so the rules can be concatenated straight in.
std::string nftListing(const std::string& rules) {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}, {"table": {"family": )"
         R"("inet", "name": "ostrel", "handle": 1}})" +
         rules + "]}\n";
}

// One rule in the given chain, with its handle and with the rule name as its comment; the
// expression list is empty because only chain, handle and comment are read here.
std::string nftRule(const std::string& chain, int handle, const std::string& name) {
  return R"(, {"rule": {"family": "inet", "table": "ostrel", "chain": ")" + chain + R"(", "handle": )" +
         std::to_string(handle) + R"(, "comment": ")" + name + R"(", "expr": []}})";
}

// Three commands run, split word by word: create the table, create the input chain hooked at
// priority 0 with policy accept, then insert the rule. The comment argument carries literal double
// quotes.
TEST_F(FirewallApply, NftBlockMakesTableChainAndRuleWordByWord) {
  auto outcome = blockPortOn(nftablesFirewall(), base::Context(), "tcp", 445, "", true, false);
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.result.status, "applied");
  EXPECT_EQ(outcome.result.platform, "linux");
  EXPECT_EQ(tools_.calls("nft"),
            (std::vector<Args>{{"add", "table", "inet", "ostrel"},
                               {"add", "chain", "inet", "ostrel", "input", "{", "type", "filter", "hook", "input",
                                "priority", "0", ";", "policy", "accept", ";", "}"},
                               {"insert", "rule", "inet", "ostrel", "input", "tcp", "dport", "445", "drop", "comment",
                                "\"Ostrel-Block-Inbound-445-TCP\""}}));

  tools_.reset();
  // Allowing outbound uses add rather than insert, the output chain, sport and accept.
  auto allowed = allowPortOn(nftablesFirewall(), base::Context(), "udp", 53, "Outbound", true, false);
  ASSERT_FALSE(allowed.error) << allowed.error->message();
  EXPECT_EQ(allowed.result.message, "") << "the note belongs to the preview";
  EXPECT_EQ(tools_.calls("nft").at(2), (Args{"add", "rule", "inet", "ostrel", "output", "udp", "sport", "53", "accept",
                                             "comment", "\"Ostrel-Allow-Outbound-53-UDP\""}));
}

TEST_F(FirewallApply, NftFailureStopsBeforeAnythingChanges) {
  // Without the rights to change the ruleset nft refuses the very first command.
  tools_.script("nft", {{"", "Error: Operation not permitted\nadd table inet ostrel\n", 1, false}});
  auto outcome = blockPortOn(nftablesFirewall(), base::Context(), "tcp", 445, "", true, false);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.result.status, "failed");
  EXPECT_EQ(outcome.result.exitError, "exit status 1");
  EXPECT_EQ(outcome.result.stdErr, "Error: Operation not permitted\nadd table inet ostrel");
  EXPECT_EQ(tools_.calls("nft").size(), 1u);

  tools_.reset();
  // The removal has to list before it can delete, and here the listing itself is refused.
  tools_.script("nft", {{"", "Error: Operation not permitted\n", 1, false}});
  auto removal = removeRuleOn(nftablesFirewall(), base::Context(), "tcp", 445, "", true, false);
  ASSERT_TRUE(removal.error);
  EXPECT_EQ(removal.result.status, "failed");
  EXPECT_EQ(removal.result.stdErr, "Error: Operation not permitted");
  EXPECT_EQ(tools_.calls("nft").size(), 1u) << "nothing is deleted without a listing";
  // The inventory fails as well and gives no list.
  auto listed = listRulesOn(nftablesFirewall(), base::Context());
  ASSERT_TRUE(listed.error);
  EXPECT_FALSE(listed.result.rules);

  setenv("PATH", "/nonexistent", 1);
  auto missing = removeAllRulesOn(nftablesFirewall(), base::Context(), true, false);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.result.status, "failed");
  EXPECT_EQ(missing.result.exitError, "exec: \"nft\": executable file not found in $PATH");
}

// Matches are rules in the input chain for TCP port 445: the blocks at handles 6 and 9 are deleted
// first, then the allow at 4. The port-80 rule and the output-chain rule stay untouched.
TEST_F(FirewallApply, NftRemovalDeletesThePortsRulesByHandle) {
  const std::string listing = nftListing(
      nftRule("input", 4, "Ostrel-Allow-Inbound-445-TCP") + nftRule("input", 5, "Ostrel-Block-Inbound-80-TCP") +
      nftRule("input", 6, "Ostrel-Block-Inbound-445-TCP") + nftRule("output", 7, "Ostrel-Block-Outbound-445-TCP") +
      nftRule("input", 9, "Ostrel-Block-Inbound-445-TCP"));
  // The second block was removed by someone else between the listing and its delete.
  tools_.script("nft", {{listing, "", 0, false},
                        {"", "", 0, false},
                        {"", "Error: Could not process rule: No such file or directory\n", 1, false},
                        {"", "", 0, false}});
  auto outcome = removeRuleOn(nftablesFirewall(), base::Context(), "TCP", 445, "Inbound", true, false);
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.result.status, "applied");
  EXPECT_EQ(outcome.result.stdErr, "");
  // The listing command appears in commands, but its output is not part of stdOut.
  EXPECT_EQ(outcome.result.stdOut, "") << "the listing is a lookup, not output of the removal";
  EXPECT_EQ(*outcome.result.commands,
            (std::vector<std::string>{"nft -j list table inet ostrel", "nft delete rule inet ostrel input handle 6",
                                      "nft delete rule inet ostrel input handle 9",
                                      "nft delete rule inet ostrel input handle 4"}));
  EXPECT_EQ(tools_.calls("nft").size(), 4u);
  EXPECT_EQ(tools_.calls("nft").at(1), (Args{"delete", "rule", "inet", "ostrel", "input", "handle", "6"}));

  // A listing nft cannot have printed fails the removal before any delete.
  tools_.reset();
  // Output that is not JSON fails with the "nft listing: " prefix before any delete.
  tools_.script("nft", {{"not json", "", 0, false}});
  auto garbled = removeRuleOn(nftablesFirewall(), base::Context(), "TCP", 445, "Inbound", true, false);
  ASSERT_TRUE(garbled.error);
  EXPECT_EQ(garbled.result.status, "failed");
  EXPECT_TRUE(garbled.result.exitError.starts_with("nft listing: ")) << garbled.result.exitError;
  EXPECT_EQ(tools_.calls("nft").size(), 1u);
}

TEST_F(FirewallApply, NftAbsentTableIsAnEmptyInventoryAndNothingToRemove) {
  // Each of the three calls below gets nft's absent-table error.
  tools_.script("nft", {kNoTable, kNoTable, kNoTable});
  // An absent table is an empty inventory, not an error, and nft's message is dropped from stderr.
  auto listed = listRulesOn(nftablesFirewall(), base::Context());
  ASSERT_FALSE(listed.error) << listed.error->message();
  EXPECT_EQ(listed.result.platform, "linux");
  ASSERT_TRUE(listed.result.rules);
  EXPECT_TRUE(listed.result.rules->empty());
  EXPECT_EQ(listed.result.stdErr, "");

  auto removed = removeRuleOn(nftablesFirewall(), base::Context(), "udp", 53, "", true, false);
  ASSERT_FALSE(removed.error) << removed.error->message();
  EXPECT_EQ(removed.result.status, "applied");
  // The removal stops after the listing because there is nothing to delete.
  EXPECT_EQ(*removed.result.commands, (std::vector<std::string>{"nft -j list table inet ostrel"}));

  auto all = removeAllRulesOn(nftablesFirewall(), base::Context(), true, false);
  ASSERT_FALSE(all.error) << all.error->message();
  EXPECT_EQ(all.result.status, "applied");
  EXPECT_EQ(all.result.stdErr, "");
  // Removing all rules deletes the whole table without listing it first, and the absent-table
  // error from that delete still counts as applied.
  EXPECT_EQ(tools_.calls("nft"), (std::vector<Args>{{"-j", "list", "table", "inet", "ostrel"},
                                                    {"-j", "list", "table", "inet", "ostrel"},
                                                    {"delete", "table", "inet", "ostrel"}}));
}

}  // namespace
}  // namespace ostrel::actions
