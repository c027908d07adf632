// Who may change the machine through the engine, decided from the caller's account and
// groups alone, for engines running as the accounts the service and the console use.

#include "server/caller_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"

namespace ostrel::server {
namespace {

using collector::AccountGroup;
using collector::Caller;

Caller account(std::string id, std::vector<AccountGroup> groups = {}) {
  Caller c;
  c.pid = 4242;
  c.account = "someone";
  c.accountId = std::move(id);
  c.groups = std::move(groups);
  return c;
}

const AccountGroup kEveryone{"S-1-1-0", false};
const AccountGroup kUsers{"S-1-5-32-545", false};
const AccountGroup kInteractive{"S-1-5-4", false};
const AccountGroup kAdministrators{"S-1-5-32-544", false};
const AccountGroup kAdministratorsDenyOnly{"S-1-5-32-544", true};
const std::string kAlice = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kBob = "S-1-5-21-1004336348-1177238915-682003330-1002";

struct PolicyCase {
  const char* name;
  Caller caller;
  Caller engine;
  bool allowed;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class CallerPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(CallerPolicy, Decides) {
  const PolicyCase& c = GetParam();
  EXPECT_EQ(callerMayChangeMachine(c.caller, c.engine), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    , CallerPolicy,
    ::testing::Values(
        // Linux: an engine of root, and one a user started for themself.
        PolicyCase{"RootCallerOfRootEngine", account("0"), account("0"), true},
        PolicyCase{"UserCallerOfRootEngine", account("1000"), account("0"), false},
        PolicyCase{"NobodyCallerOfRootEngine", account("65534"), account("0"), false},
        PolicyCase{"SameUserAsEngine", account("1000"), account("1000"), true},
        PolicyCase{"OtherUserThanEngine", account("1001"), account("1000"), false},
        PolicyCase{"RootCallerOfUserEngine", account("0"), account("1000"), true},
        // Windows: the service runs as LocalSystem; the console as a user.
        PolicyCase{"SystemCaller", account("S-1-5-18"), account("S-1-5-18"), true},
        PolicyCase{"SystemCallerOfUserEngine", account("S-1-5-18"), account(kAlice), true},
        PolicyCase{"ElevatedAdministrator", account(kAlice, {kEveryone, kAdministrators, kUsers}), account("S-1-5-18"),
                   true},
        PolicyCase{"FilteredAdministrator", account(kAlice, {kEveryone, kAdministratorsDenyOnly, kUsers}),
                   account("S-1-5-18"), true},
        PolicyCase{"OrdinaryUser", account(kBob, {kEveryone, kUsers, kInteractive}), account("S-1-5-18"), false},
        PolicyCase{"UserWithoutGroups", account(kBob), account("S-1-5-18"), false},
        // Groups that look alike: other well-known groups and a domain's administrators.
        PolicyCase{"UserWithOtherGroups",
                   account(kBob, {{"S-1-5-32-545", false},
                                  {"S-1-5-32-547", false},
                                  {"S-1-5-32-5440", false},
                                  {"S-1-5-21-1004336348-1177238915-682003330-512", false}}),
                   account("S-1-5-18"), false},
        PolicyCase{"UserAsTheEngine", account(kAlice, {kEveryone, kUsers}), account(kAlice), true},
        PolicyCase{"OtherUserThanTheEngine", account(kBob, {kEveryone, kUsers}), account(kAlice), false},
        // The accounts of one system never stand for those of the other.
        PolicyCase{"UidOfSystemIsNotASid", account("18"), account("S-1-5-18"), false},
        // An account that could not be read is nobody, even beside an engine whose
        // own account could not be read either.
        PolicyCase{"UnknownCaller", account(""), account("S-1-5-18"), false},
        PolicyCase{"UnknownCallerOfUnknownEngine", account(""), account(""), false},
        PolicyCase{"UnknownCallerWithAdministrators", account("", {kAdministrators}), account("0"), false}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(CallerRecord, WritesAccountPidAndProcessNameInOrder) {
  Caller c = account("S-1-5-21-1-2-3-1001", {kAdministrators});
  c.account = "HOST\\alice";
  c.pid = 5120;
  c.processName = "curl<1>";
  base::JsonWriter w;
  writeCaller(w, c);
  EXPECT_EQ(w.text(), R"({"account":"HOST\\alice","pid":5120,"processName":"curl\u003c1\u003e"})");
}

}  // namespace
}  // namespace ostrel::server
