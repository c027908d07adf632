// The systemd unit's text and the reading of systemd's state words: everything about
// the Linux service that is decided without systemctl.

#include <gtest/gtest.h>

#include "winservice/service.h"
#include "winservice/systemd.h"

namespace ostrel::winservice {
namespace {

// Words are wrapped in double quotes, with backslash before " and \; % becomes %% and $ becomes $$
// so systemd expands neither; the empty word becomes "".
TEST(SystemdUnit, WordsAreQuotedSoSystemdTakesThemAsTheyAre) {
  struct Case {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/ostrel-service", R"("/usr/bin/ostrel-service")"},
      {"/opt/my tools/ostrel", R"("/opt/my tools/ostrel")"},
      {R"(/x/"quoted"\back)", R"("/x/\"quoted\"\\back")"},
      {"/data/100%/$HOME", R"("/data/100%%/$$HOME")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    auto quoted = systemdQuote(c.word);
    ASSERT_TRUE(quoted) << c.word;
    EXPECT_EQ(*quoted, c.quoted);
  }
  // Newline, tab and DEL are rejected; with the newline, the text after it would otherwise become
  // an ExecStartPre setting of its own.
  for (std::string bad : {std::string("/a\nExecStartPre=/bin/rm"), std::string("/a\tb"), std::string("/a\x7f")}) {
    auto quoted = systemdQuote(bad);
    ASSERT_FALSE(quoted) << bad;
    EXPECT_EQ(quoted.error().message(), "cannot write a control character into a systemd unit");
  }
  // The same rule reaches systemdUnitText through the config path.
  EXPECT_FALSE(systemdUnitText("/usr/bin/ostrel-service", "/etc/ostrel/a\n.json", "/var/lib/ostrel"))
      << "a line break would start a setting of its own";
}

TEST(SystemdUnit, RunsTheServiceCommandHardened) {
  auto unit = systemdUnitText("/usr/bin/ostrel-service", "/etc/ostrel/ostrel.config.json", "/var/lib/ostrel");
  ASSERT_TRUE(unit) << unit.error().message();
  // Each expected setting is searched with a newline on both sides, so a partial line does not
  // match.
  for (const char* line : {
           "\nExecStart=\"/usr/bin/ostrel-service\" service run -config \"/etc/ostrel/ostrel.config.json\"\n",
           "\nDescription=Ostrel Local Network Audit\n",
           "\nNoNewPrivileges=yes\n",
           "\nProtectSystem=strict\n",
           "\nStateDirectory=ostrel\n",
           "\nStateDirectoryMode=0700\n",
           "\nCapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_KILL CAP_NET_ADMIN CAP_NET_BIND_SERVICE "
           "CAP_BPF "
           "CAP_PERFMON\n",
           "\nWantedBy=multi-user.target\n",
       }) {
    // A line is matched anywhere in the text, so the tests do not fix the order of settings.
    EXPECT_NE(unit->find(line), std::string::npos) << line;
  }
  // Beside the state folder only the folders a fleet reads from are writable.
  EXPECT_NE(unit->find("\nLogsDirectory=ostrel\n"), std::string::npos);
  // The first ReadWritePaths= must be the node-exporter one, whose leading "-" lets the path be
  // missing.
  EXPECT_EQ(unit->find("ReadWritePaths="), unit->find("ReadWritePaths=-/var/lib/prometheus/node-exporter\n"));
  // A search from one past the first match finds no second ReadWritePaths=.
  EXPECT_EQ(unit->find("ReadWritePaths=", unit->find("ReadWritePaths=") + 1), std::string::npos);

  // A data folder elsewhere (ProgramData set) is the writable one instead.
  auto moved = systemdUnitText("/usr/bin/ostrel-service", "/srv/o/ostrel.config.json", "/srv/o");
  ASSERT_TRUE(moved);
  // The data folder is quoted after the "-".
  EXPECT_NE(moved->find("\nReadWritePaths=-\"/srv/o\"\n"), std::string::npos) << *moved;
  // With a moved data folder, the unit holds no StateDirectory setting at all.
  EXPECT_EQ(moved->find("StateDirectory"), std::string::npos);
}

// The package's unit is the same definition; only its first line says who owns it.
TEST(SystemdUnit, ThePackagesUnitDiffersOnlyInWhoWroteIt) {
  auto installed = systemdUnitText("/usr/bin/ostrel-service", "/var/lib/ostrel/ostrel.config.json", "/var/lib/ostrel");
  auto packaged = systemdUnitText("/usr/bin/ostrel-service", "/var/lib/ostrel/ostrel.config.json", "/var/lib/ostrel",
                                  UnitOrigin::package);
  ASSERT_TRUE(installed && packaged);
  // Keeps the text from its first newline on, newline included, so only the first line is dropped.
  auto afterFirstLine = [](const std::string& text) { return text.substr(text.find('\n')); };
  EXPECT_EQ(afterFirstLine(*packaged), afterFirstLine(*installed));
  EXPECT_TRUE(packaged->starts_with("# Installed by the package ostrel;")) << *packaged;
  // The installed unit names the command that wrote it, and the packaged one names the package.
  EXPECT_TRUE(installed->starts_with("# Written by \"ostrel-service service install\";")) << *installed;
}

TEST(SystemdUnit, ActiveStatesBecomeTheServiceStates) {
  struct Case {
    std::string active;
    std::string name;
  } cases[] = {
      {"active", "running"},           {"reloading", "running"},
      {"activating", "start-pending"}, {"deactivating", "stop-pending"},
      {"inactive", "stopped"},         {"failed", "stopped"},
      {"maintenance", "unknown-0"},    {"", "unknown-0"},
  };
  // The state word goes through its number and back to a name; "maintenance" and "" both fall into
  // "unknown-0".
  for (const auto& c : cases) EXPECT_EQ(svcStateName(systemdStateNumber(c.active)), c.name) << c.active;
}

}  // namespace
}  // namespace ostrel::winservice
