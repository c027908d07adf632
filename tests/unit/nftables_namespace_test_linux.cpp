// The nftables firewall for real: the actions run the system's nft inside a private
// network namespace that the test makes, where a listener on loopback shows whether
// the rules really let connections through. Needs root and the nftables package; the
// namespace goes with the test's thread, so nothing reaches the machine's own ruleset.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "actions/firewall.h"
#include "actions/firewall_platform.h"
#include "actions/rules.h"
#include "base/unique_fd.h"
#include "support/private_network_posix.h"
#include "support/sockets_posix.h"
#include "temp_dir.h"

namespace ostrel::actions {
namespace {

namespace fs = std::filesystem;

// Returns the first directory entry that holds an executable named program. PATH is searched when
// set, otherwise a fixed list of system directories. An empty entry yields a relative candidate,
// which is checked against the working directory.
std::optional<std::string> onSearchPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon, and npos ends the loop after it.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Whether a TCP connection to 127.0.0.1:port is accepted within the limit; a dropped
// handshake simply never completes.
bool connects(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(700)) {
  // Non-blocking, so connect returns at once and poll bounds the wait to limit.
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a connect may complete immediately.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd.get(), POLLOUT, 0};
  // Zero means the limit passed, as when a rule drops the handshake, and -1 is a poll error; both
  // count as not connected.
  if (poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // A failed connect also reports writable, so SO_ERROR tells a completed connection from a
  // refused one.
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0;
}

// Runs nft directly, for building and inspecting rulesets outside the actions under test.
CommandOutput nft(const std::vector<std::string>& args) { return runCommand(base::Context(), "nft", args); }

// Rule names from a listing, or an empty list when the listing carried no rules.
std::vector<std::string> names(const RulesOutcome& listed) {
  std::vector<std::string> out;
  if (listed.result.rules) {
    for (const auto& rule : *listed.result.rules) out.push_back(rule.name);
  }
  return out;
}

class NftablesNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where the test cannot run.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and change its nftables ruleset";
    auto found = onSearchPath("nft");
    if (!found) GTEST_SKIP() << "nft is not installed (Debian package nftables); scripts/setup.sh installs it";
    // Kept for the rights test, which wraps this exact binary.
    nftPath_ = *found;
  }

  // Runs the body on a thread inside a fresh namespace; the namespace ends with it.
  void inPrivateNetwork(const std::function<void()>& body) {
    // A set result is the reason the namespace could not be made, and it turns into a skip.
    auto failed = testing::inPrivateNetwork(body);
    if (failed) GTEST_SKIP() << "cannot make a private network namespace here: " << *failed;
  }

  std::string nftPath_;
};

TEST_F(NftablesNamespace, BlockedPortRefusesConnectionsUntilItsRuleIsRemoved) {
  inPrivateNetwork([] {
    auto listener = testing::TestSocket::tcpListener("127.0.0.1");
    const int port = listener.port();
    // The name the actions are expected to give this port's block rule; the listing is compared
    // against it.
    const std::string name = "Ostrel-Block-Inbound-" + std::to_string(port) + "-TCP";
    ASSERT_TRUE(connects(port)) << "the listener is reachable before any rule";

    // With the fifth argument false the call only previews, and the status says so.
    auto preview = blockPort(base::Context(), "tcp", port, "", false, false);
    EXPECT_EQ(preview.result.status, "preview");
    EXPECT_TRUE(connects(port)) << "a preview changes nothing";

    auto blocked = blockPort(base::Context(), "tcp", port, "", true, false);
    ASSERT_FALSE(blocked.error) << blocked.error->message() << "\n" << blocked.result.stdErr;
    EXPECT_EQ(blocked.result.status, "applied");
    EXPECT_EQ(blocked.result.platform, "linux");
    // Here connects waits the full 700 ms, since a dropped handshake gets no reply.
    EXPECT_FALSE(connects(port)) << "the block rule drops the handshake";

    auto listed = listRules(base::Context());
    ASSERT_FALSE(listed.error) << listed.error->message();
    EXPECT_EQ(names(listed), std::vector<std::string>{name});
    ASSERT_EQ(listed.result.rules->size(), 1u);
    const FirewallRule& rule = listed.result.rules->front();
    EXPECT_EQ(rule.action, "Block");
    EXPECT_EQ(rule.direction, "Inbound");
    EXPECT_EQ(rule.protocol, "TCP");
    EXPECT_EQ(rule.port, std::to_string(port));

    // An allow of the same port does not undo the block: the block sits first.
    auto allowed = allowPort(base::Context(), "tcp", port, "inbound", true, false);
    ASSERT_FALSE(allowed.error) << allowed.error->message();
    EXPECT_FALSE(connects(port));

    auto removed = removeRule(base::Context(), "tcp", port, "", true, false);
    ASSERT_FALSE(removed.error) << removed.error->message() << "\n" << removed.result.stdErr;
    EXPECT_EQ(removed.result.status, "applied");
    ASSERT_TRUE(removed.result.commands);
    EXPECT_EQ(removed.result.commands->size(), 3u) << "the listing and two deletes";
    EXPECT_TRUE(connects(port)) << "accepted again once the rule is gone";
    EXPECT_EQ(names(listRules(base::Context())), std::vector<std::string>{});

    auto again = removeRule(base::Context(), "tcp", port, "", true, false);
    ASSERT_FALSE(again.error) << again.error->message();
    EXPECT_EQ(again.result.status, "applied") << "removing what is not there is no failure";
  });
}

TEST_F(NftablesNamespace, RemoveAllDeletesOnlyOurTable) {
  inPrivateNetwork([] {
    // Another table with a rule that even bears one of our names.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "table", "inet", "other"},
          {"add", "chain", "inet", "other", "input", "{", "type", "filter", "hook", "input", "priority", "0", ";", "}"},
          {"add", "rule", "inet", "other", "input", "tcp", "dport", "9", "drop", "comment",
           "\"Ostrel-Block-Inbound-9-TCP\""}}) {
      auto run = nft(args);
      ASSERT_FALSE(run.error) << run.error->message() << ": " << run.stderrText;
    }
    auto blocked = blockPort(base::Context(), "udp", 5353, "outbound", true, false);
    ASSERT_FALSE(blocked.error) << blocked.error->message();
    // Only our rule is listed, even though the other table holds one with a matching comment.
    EXPECT_EQ(names(listRules(base::Context())), std::vector<std::string>{"Ostrel-Block-Outbound-5353-UDP"})
        << "the inventory is our table's";

    auto all = removeAllRules(base::Context(), true, false);
    ASSERT_FALSE(all.error) << all.error->message();
    EXPECT_EQ(all.result.status, "applied");
    auto listed = listRules(base::Context());
    ASSERT_FALSE(listed.error) << listed.error->message();
    ASSERT_TRUE(listed.result.rules);
    EXPECT_TRUE(listed.result.rules->empty());

    // -j asks nft for JSON output, where the comment appears as a quoted string.
    auto other = nft({"-j", "list", "table", "inet", "other"});
    ASSERT_FALSE(other.error) << other.stderrText;
    EXPECT_NE(other.stdoutText.find("\"Ostrel-Block-Inbound-9-TCP\""), std::string::npos) << other.stdoutText;

    // With our table gone, a second removal still succeeds.
    auto twice = removeAllRules(base::Context(), true, false);
    EXPECT_FALSE(twice.error) << "no table of ours is nothing to remove";
  });
}

TEST_F(NftablesNamespace, WithoutTheRightsNftFailsClearlyAndChangesNothing) {
  // The real nft, run as nobody: what a user without the rights meets.
  testing::TempDir tools;
  // A shell script named nft that runs the real binary as nobody with no groups, so the actions
  // meet the permission failure from nft itself.
  const fs::path wrapper = tools.write(
      "nft", "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " + nftPath_ + " \"$@\"\n");
  // Owner read, write and execute, so the script can be run.
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  inPrivateNetwork([&] {
    // Putting the wrapper's directory first makes the actions' nft lookup find it. PATH is
    // restored before any assertion can return early from the lambda.
    setenv("PATH", (wrapper.parent_path().string() + ":" + oldPath).c_str(), 1);
    auto blocked = blockPort(base::Context(), "tcp", 445, "", true, false);
    auto listed = listRules(base::Context());
    setenv("PATH", oldPath.c_str(), 1);

    ASSERT_TRUE(blocked.error);
    EXPECT_EQ(blocked.result.status, "failed");
    EXPECT_EQ(blocked.result.exitError, "exit status 1");
    EXPECT_NE(blocked.result.stdErr.find("Operation not permitted"), std::string::npos) << blocked.result.stdErr;
    ASSERT_TRUE(listed.error);
    // A failed listing yields no rule list at all, not an empty one.
    EXPECT_FALSE(listed.result.rules);

    // With PATH restored, this runs the real nft with root rights, and the ostrel table must not
    // exist.
    auto ours = nft({"list", "table", "inet", "ostrel"});
    ASSERT_TRUE(ours.error) << "no table was made: " << ours.stdoutText;
    EXPECT_NE(ours.stderrText.find("No such file or directory"), std::string::npos) << ours.stderrText;
  });
}

}  // namespace
}  // namespace ostrel::actions
