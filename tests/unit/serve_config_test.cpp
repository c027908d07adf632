/*
 * Tests parseServeConfig, which builds the serve command's server::Config from a JSON file named
 * by -config and from flags. Diagnostics go to the Console's error stream. When no config is
 * returned, the value is an exit status: 0 for -h, 1 for a config file that cannot be read and 2
 * for a bad flag. The cases fix the precedence: built-in defaults, then the file, then any flag
 * actually given, even one set to its default value.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "support/log_stamp.h"
#include "unit/temp_dir.h"

namespace ostrel::cli {
namespace {

using namespace std::chrono_literals;

// Pairs the parse outcome with everything written to the error stream; standard output is
// discarded.
struct Parsed {
  std::expected<server::Config, int> result;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto result = parseServeConfig(args, Console{out, err});
  return {std::move(result), err.str()};
}

TEST(ServeConfigTest, DefaultsWithoutFileOrFlags) {
  auto p = parse({});
  ASSERT_TRUE(p.result) << p.err;
  EXPECT_EQ(p.result->addr, "127.0.0.1:8877");
  EXPECT_EQ(p.result->interval, 500ms);
  // intervalText is empty in every case these tests check, whether the interval came from the
  // default, the file or a flag.
  EXPECT_EQ(p.result->intervalText, "");
  EXPECT_EQ(p.result->uiPath, "ostrel-app.html");
  EXPECT_EQ(p.result->baselinePath, "ostrel-baseline.json");
  EXPECT_EQ(p.result->actionToken, "");
  EXPECT_TRUE(p.result->kernelEvents);
}

// The engine takes the kernel's events unless the file or the flag says false; a file
// that says nothing (or null) keeps the default, and a flag given wins over the file
// either way.
TEST(ServeConfigTest, KernelEventsUnlessTurnedOff) {
  testing::TempDir dir;
  const std::string on = dir.write("on.json", R"({"kernelEvents":true})");
  const std::string off = dir.write("off.json", R"({"kernelEvents":false})");
  const std::string silent = dir.write("silent.json", R"({"addr":"127.0.0.1:9001"})");
  const std::string null = dir.write("null.json", R"({"kernelEvents":null})");
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // Each case lists the arguments and the expected kernelEvents value. The bare -kernel-events
  // flag counts as true, the same as -kernel-events=true.
  const Case cases[] = {
      {{}, true},
      {{"-config", silent}, true},
      {{"-config", null}, true},
      {{"-config", off}, false},
      {{"-config", on}, true},
      {{"-kernel-events=false"}, false},
      {{"-config", silent, "-kernel-events=false"}, false},
      {{"-config", on, "-kernel-events=false"}, false},
      {{"-config", off, "-kernel-events"}, true},
      {{"-config", off, "-kernel-events=true"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = parse(c.args);
    ASSERT_TRUE(p.result) << p.err;
    EXPECT_EQ(p.result->kernelEvents, c.want);
  }
}

TEST(ServeConfigTest, FileOverDefaultsAndGivenFlagsOverFile) {
  testing::TempDir dir;
  // The file sets uiPath to an empty string. The expected rows keep the default page path anyway,
  // while the file's other values replace their defaults.
  std::string file = dir.write("ostrel.config.json", R"({"addr":"127.0.0.2:9000","interval":"2s","uiPath":"",
      "baselinePath":"file-baseline.json","actionToken":"file-token"})");
  struct Case {
    std::vector<std::string> flags;
    server::Config want;
  };
  // Expected configs are written in the order addr, interval, intervalText, uiPath, baselinePath,
  // actionToken. An explicit -token "" flag does empty the token, unlike the file's empty uiPath.
  const Case cases[] = {
      {{}, {"127.0.0.2:9000", 2s, "", "ostrel-app.html", "file-baseline.json", "file-token"}},
      {{"-interval", "1s"}, {"127.0.0.2:9000", 1s, "", "ostrel-app.html", "file-baseline.json", "file-token"}},
      // A flag given with its default value still wins over the file.
      {{"-addr", "127.0.0.1:8877", "-interval=500ms"},
       {"127.0.0.1:8877", 500ms, "", "ostrel-app.html", "file-baseline.json", "file-token"}},
      {{"-ui", "page.html", "-baseline", "b.json", "-token", ""},
       {"127.0.0.2:9000", 2s, "", "page.html", "b.json", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-config", file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto p = parse(args);
    ASSERT_TRUE(p.result) << p.err;
    EXPECT_EQ(p.result->addr, c.want.addr);
    EXPECT_EQ(p.result->interval, c.want.interval);
    EXPECT_EQ(p.result->intervalText, "");
    EXPECT_EQ(p.result->uiPath, c.want.uiPath);
    EXPECT_EQ(p.result->baselinePath, c.want.baselinePath);
    EXPECT_EQ(p.result->actionToken, c.want.actionToken);
  }
}

TEST(ServeConfigTest, UnreadableFileEndsWithStatusOne) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string reason;
  };
  // The file fails in three ways: it does not exist, its interval text is not a duration, or
  // interval is a JSON number rather than a string. Only the start of each reason is matched,
  // since the system's own error text follows "open ...: ".
  const Case cases[] = {
      {dir.path("missing.json"), "open " + dir.path("missing.json") + ": "},
      {dir.write("bad-interval.json", R"({"interval":"fast"})"), "invalid interval \"fast\""},
      {dir.write("number.json", R"({"interval":500})"), "json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A valid -addr flag is added so the failure can only come from the file.
    auto p = parse({"-config", c.path, "-addr", "127.0.0.1:1"});
    ASSERT_FALSE(p.result);
    EXPECT_EQ(p.result.error(), 1);
    // One stamped line.
    EXPECT_TRUE(ostrel::testing::afterLogStamp(p.err).starts_with("read config: ")) << p.err;
    // Exactly one newline, at the very end, shows the error is a single line.
    EXPECT_TRUE(p.err.ends_with("\n") && p.err.find('\n') == p.err.size() - 1) << p.err;
    EXPECT_NE(p.err.find("read config: " + c.reason), std::string::npos) << p.err;
  }
}

TEST(ServeConfigTest, UsageOutcomes) {
  // -h gives no config, writes the flag help to the error stream and asks for exit status 0.
  auto help = parse({"-h"});
  ASSERT_FALSE(help.result);
  EXPECT_EQ(help.result.error(), 0);
  for (const char* line : {"-config string", "JSON service config path", "-interval duration",
                           "event polling interval (default 500ms)", "local action token (auto-generated if empty)"}) {
    EXPECT_NE(help.err.find(line), std::string::npos) << line << "\n" << help.err;
  }

  // An unparsable flag value gives status 2 and a hint to run -h.
  auto bad = parse({"-interval", "soon"});
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error(), 2);
  EXPECT_NE(bad.err.find("Run \"ostrel-service serve -h\" to see every flag with an example."), std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace ostrel::cli
