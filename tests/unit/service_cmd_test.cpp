// The "service" command's own logic: its usage, and the settings "service run" gives
// the engine.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "unit/temp_dir.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"

namespace ostrel::cli {
namespace {

using namespace std::chrono_literals;

// Expected byte for byte on stdout whenever the subcommand is not recognised.
const char* const kServiceUsage =
    "ostrel service install [-config path] [-addr 127.0.0.1:8877] [-ui path] [-baseline path]\n"
    "ostrel service uninstall\n"
    "ostrel service start|stop|status\n"
    "ostrel service run [-config path]\n";

// Subcommands match case-sensitively, so "Status" fails, and "-h" is no help flag. Each of these
// cases ends with status 2.
TEST(ServiceCmd, WithoutOrWithAnUnknownSubCommandPrintsTheServiceUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"restart"}, {"Status"}, {"-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    EXPECT_EQ(serviceCmd(args, Console{out, err}), 2);
    EXPECT_EQ(out.str(), kServiceUsage);
  }
}

// Keeps the parsed config or the exit status together with stderr, so that a failed assertion can
// print the message.
struct Parsed {
  std::expected<server::Config, int> result;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto result = parseServiceRunConfig(args, Console{out, err});
  return {std::move(result), err.str()};
}

// A file value replaces the service default only when it is non-empty and non-zero. Keys match
// regardless of letter case ("ADDR"), and unknown keys are ignored. The third Config field, the
// interval text, is always expected empty.
TEST(ParseServiceRunConfig, LaysTheFileOverTheServiceDefaults) {
  const server::Config defaults = winservice::defaultConfig().second;
  ostrel::testing::TempDir dir;
  struct Case {
    const char* what;
    std::string file;
    server::Config want;
  };
  const std::vector<Case> cases = {
      {"every value set",
       R"({"addr":"127.0.0.2:9000","interval":"2s","uiPath":"page.html","baselinePath":"b.json","actionToken":"t"})",
       {"127.0.0.2:9000", 2s, "", "page.html", "b.json", "t"}},
      {"empty and zero values keep the defaults",
       R"({"addr":"","interval":"0s","uiPath":"","baselinePath":""})",
       {defaults.addr, defaults.interval, "", defaults.uiPath, defaults.baselinePath, ""}},
      {"unknown keys and letter case",
       R"({"ADDR":"localhost:1","theme":"dark"})",
       {"localhost:1", defaults.interval, "", defaults.uiPath, defaults.baselinePath, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = parse({"-config", dir.write("ostrel.config.json", c.file)});
    ASSERT_TRUE(p.result) << p.err;
    EXPECT_EQ(p.result->addr, c.want.addr);
    EXPECT_EQ(p.result->interval, c.want.interval);
    EXPECT_EQ(p.result->intervalText, "") << "the file's interval text is not carried over";
    EXPECT_EQ(p.result->uiPath, c.want.uiPath);
    EXPECT_EQ(p.result->baselinePath, c.want.baselinePath);
    EXPECT_EQ(p.result->actionToken, c.want.actionToken);
  }
}

// An empty -config path reads no file and returns the service defaults unchanged.
TEST(ParseServiceRunConfig, AnEmptyPathLeavesTheDefaultsAlone) {
  const server::Config defaults = winservice::defaultConfig().second;
  auto p = parse({"-config", ""});
  ASSERT_TRUE(p.result) << p.err;
  EXPECT_EQ(p.result->addr, defaults.addr);
  EXPECT_EQ(p.result->interval, defaults.interval);
  EXPECT_EQ(p.result->uiPath, defaults.uiPath);
  EXPECT_EQ(p.result->baselinePath, defaults.baselinePath);
}

// A missing file, an interval given as a number, and an interval text that does not parse all end
// with status 1 and a " read config: " message. An unknown flag instead gives status 2.
TEST(ParseServiceRunConfig, AFileThatCannotBeReadEndsWithStatusOne) {
  ostrel::testing::TempDir dir;
  for (const auto& path : {dir.path("missing.json"), dir.write("bad.json", R"({"interval":500})"),
                           dir.write("fast.json", R"({"interval":"fast"})")}) {
    SCOPED_TRACE(path);
    auto p = parse({"-config", path});
    ASSERT_FALSE(p.result);
    EXPECT_EQ(p.result.error(), 1);
    EXPECT_NE(p.err.find(" read config: "), std::string::npos) << p.err;
  }
  auto usage = parse({"-bogus"});
  ASSERT_FALSE(usage.result);
  EXPECT_EQ(usage.result.error(), 2);
}

}  // namespace
}  // namespace ostrel::cli
