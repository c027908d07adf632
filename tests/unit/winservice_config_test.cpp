// The first configuration file of a service installation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/temp_dir.h"
#include "winservice/service.h"
#include "winservice_host/installation.h"

namespace ostrel::winservice {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::TempDir;

// Reads in binary so that \r and an embedded NUL byte compare byte for byte.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

server::Config validConfig() {
  server::Config config;
  config.addr = "127.0.0.1:8877";
  config.interval = 90s;
  config.uiPath = R"(C:\Program Files\Ostrel\ostrel-app.html)";
  config.baselinePath = "base<line>&.json";
  return config;
}

TEST(EnsureConfig, WritesAMissingFileWithItsFoldersKeysInOrderAndNoTrailingNewline) {
  struct Case {
    const char* what;
    std::string token;
    std::string expected;
  };
  // Keys come out in alphabetical order with two-space indentation. actionToken appears only when
  // it is not empty. Nothing follows the closing brace.
  const std::vector<Case> cases = {
      {"no token", "",
       "{\n"
       "  \"addr\": \"127.0.0.1:8877\",\n"
       "  \"baselinePath\": \"base\\u003cline\\u003e\\u0026.json\",\n"
       "  \"interval\": \"1m30s\",\n"
       "  \"uiPath\": \"C:\\\\Program Files\\\\Ostrel\\\\ostrel-app.html\"\n"
       "}"},
      {"fixed token", "0123abcd",
       "{\n"
       "  \"actionToken\": \"0123abcd\",\n"
       "  \"addr\": \"127.0.0.1:8877\",\n"
       "  \"baselinePath\": \"base\\u003cline\\u003e\\u0026.json\",\n"
       "  \"interval\": \"1m30s\",\n"
       "  \"uiPath\": \"C:\\\\Program Files\\\\Ostrel\\\\ostrel-app.html\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The file sits two missing folders below the temporary directory, so ensureConfig has to
    // create every level.
    const std::string path = dir.path("ProgramData/Ostrel/nested/ostrel.config.json");
    auto config = validConfig();
    config.actionToken = c.token;
    // This overload works on the real file system, not through a ConfigFiles object.
    ASSERT_TRUE(ensureConfig(path, config));
    EXPECT_EQ(contents(path), c.expected);
  }
}

// The second sample is built with an explicit length of 12, so the embedded NUL byte and the x
// after it are part of the content.
TEST(EnsureConfig, LeavesAnExistingFileAsItIs) {
  TempDir dir;
  // Even a file that is not a configuration at all: the installer never overwrites.
  for (const std::string& existing :
       {std::string("{\"addr\":\"127.0.0.2:9000\"}"), std::string("not json\r\n\0x", 12)}) {
    const std::string path = dir.write("ostrel.config.json", existing);
    ASSERT_TRUE(ensureConfig(path, validConfig()));
    EXPECT_EQ(contents(path), existing);
  }
}

TEST(EnsureConfig, RefusesAnInvalidConfigurationBeforeWritingAnything) {
  struct Case {
    const char* what;
    void (*spoil)(server::Config&);
    std::string error;
  };
  // Each case breaks one field. The messages show that validation comes before any folder is made.
  const std::vector<Case> cases = {
      {"off loopback", [](server::Config& c) { c.addr = "0.0.0.0:8877"; },
       "listen address \"0.0.0.0:8877\" is not loopback"},
      {"no interval", [](server::Config& c) { c.interval = 0s; }, "interval must be greater than zero"},
      {"blank page", [](server::Config& c) { c.uiPath = "   "; }, "uiPath is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto config = validConfig();
    c.spoil(config);
    auto ensured = ensureConfig(dir.path("Ostrel/ostrel.config.json"), config);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), c.error);
    // Not even the top Ostrel folder may exist after a refusal.
    EXPECT_FALSE(std::filesystem::exists(dir.path("Ostrel"))) << "the folder was made for an invalid configuration";
  }
}

// A regular file named blocker sits where a folder has to be made. The error names that blocking
// path, not the nested one, and the file's content survives.
TEST(EnsureConfig, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  const std::string blocker = dir.write("blocker", "a file where a folder should be");
  auto ensured = ensureConfig(blocker + "/Ostrel/ostrel.config.json", validConfig());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), "mkdir " + blocker + ": not a directory");
  EXPECT_EQ(contents(blocker), "a file where a folder should be");
}

}  // namespace
}  // namespace ostrel::winservice
