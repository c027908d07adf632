/*
 * Tests the server configuration end to end: splitting and checking a listen address, validating a
 * Config, reading one from a JSON file, laying file values over defaults, and writing the
 * installer's form. Most tests are tables run case by case under SCOPED_TRACE, where each case
 * expects either success with given fields or one exact error message. The last test writes a
 * config and reads it back through readConfig, so the writer and the reader must agree on key
 * names and on the duration text.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "unit/temp_dir.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

// Brackets around an IPv6 host are stripped and a zone stays in the host. An empty host or an
// empty port still splits, and the port text is not checked here, so "not-a-port" passes. Errors
// carry the prefix "address <input>: ", except for the empty input.
TEST(HostPortTest, SplitsLikeTheListener) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // An empty string marks success, so the loop below tests only the first character.
    const char* error;  // "" when the split succeeds
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:8877", "127.0.0.1", "8877", ""},
      {"[::1]:8877", "::1", "8877", ""},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""},
      {":8877", "", "8877", ""},
      {"127.0.0.1:", "127.0.0.1", "", ""},
      {"[::1]:", "::1", "", ""},
      {"host:not-a-port", "host", "not-a-port", ""},
      {"", "", "", "missing port in address"},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[foo:bar]baz", "", "", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "", "", "address [foo]bar:baz: missing port in address"},
      {"::1:8877", "", "", "address ::1:8877: too many colons in address"},
      {"[foo]:[bar]:baz", "", "", "address [foo]:[bar]:baz: too many colons in address"},
      {"[::1:8877", "", "", "address [::1:8877: missing ']' in address"},
      {"[foo]:[bar]baz", "", "", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "", "", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "", "", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo]:b]az", "", "", "address [foo]:b]az: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto split = base::splitHostPort(c.in);
    // Checks the first character rather than the length, since every entry is a literal and never
    // null.
    if (*c.error != '\0') {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

// Only plain decimal digits are accepted: a leading zero is fine ("08877" gives 8877), but a sign,
// surrounding spaces, an empty string or a value above 65535 is refused. 4294967297 is 2^32 + 1,
// so a parse that kept only 32 bits would wrongly accept it as 1.
TEST(HostPortTest, PortNumbersAreDecimalDigitsUpTo65535) {
  const std::vector<std::pair<const char*, std::optional<uint16_t>>> cases = {
      {"0", 0},           {"8877", 8877}, {"08877", 8877}, {"65535", 65535}, {"65536", {}}, {"99999", {}},
      {"4294967297", {}}, {"", {}},       {"http", {}},    {"+80", {}},      {" 80", {}},   {"80 ", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(base::parsePort(text), port) << '"' << text << '"';
}

// "localhost" is matched in any letter case, and any dotted 127.x.y.z address counts, as does ::1
// in any spelling and the IPv4-mapped form of a 127 address. A zone, a trailing dot, a leading
// zero in an octet, a short dotted form, brackets or a port makes a host not loopback.
TEST(HostPortTest, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "0:0:0:0:0:0:0:1",
        "0000:0::1", "::ffff:127.0.0.1", "::FFFF:7f00:1", "0:0:0:0:0:ffff:127.1.2.3"}) {
    EXPECT_TRUE(base::isLoopbackHost(host)) << host;
  }
  for (const char* host : {"",
                           "0.0.0.0",
                           "128.0.0.1",
                           "126.255.255.255",
                           "myhost",
                           "localhost.",
                           "::",
                           "::1%lo",
                           "fe80::1%lo0",
                           "::ffff:127.0.0.1%eth0",
                           "%1",
                           "::127.0.0.1",
                           "::ffff:128.0.0.1",
                           "127.000.0.1",
                           "0127.0.0.1",
                           "127.0.0.1.",
                           "127.0.0",
                           "127.0.0.256",
                           "1::1",
                           "::1::",
                           "::1:",
                           ":::1",
                           "0:0:0:0:0:0:0:0:1",
                           "1:2:3:4:5:6:7::8",
                           "00001::1",
                           "[::1]",
                           "localhost:80",
                           "127.0.0.1:80"}) {
    EXPECT_FALSE(base::isLoopbackHost(host)) << host;
  }
}

// A config that passes validate. Each Validate case edits a fresh copy, so each case shows the
// effect of only its own change.
Config validConfig() {
  Config c;
  c.addr = "127.0.0.1:8877";
  c.interval = 500ms;
  c.uiPath = "ostrel-app.html";
  c.baselinePath = "ostrel-baseline.json";
  return c;
}

TEST(ConfigTest, Validate) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because every lambda in the table captures nothing and
    // converts to one.
    void (*change)(Config&);
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"localhost", [](Config& c) { c.addr = "localhost:8877"; }, ""},
      {"mixed case localhost", [](Config& c) { c.addr = "LocalHost:8877"; }, ""},
      {"other 127 address", [](Config& c) { c.addr = "127.0.0.2:8877"; }, ""},
      {"IPv6 loopback", [](Config& c) { c.addr = "[::1]:8877"; }, ""},
      {"port not checked here", [](Config& c) { c.addr = "127.0.0.1:http"; }, ""},
      {"any token", [](Config& c) { c.actionToken = " \x01 "; }, ""},
      {"all interfaces", [](Config& c) { c.addr = "0.0.0.0:8877"; },
       R"(listen address "0.0.0.0:8877" is not loopback)"},
      {"empty host", [](Config& c) { c.addr = ":8877"; }, R"(listen address ":8877" is not loopback)"},
      {"host name", [](Config& c) { c.addr = "myhost:8877"; }, R"(listen address "myhost:8877" is not loopback)"},
      {"zoned", [](Config& c) { c.addr = "[::1%lo]:8877"; }, R"(listen address "[::1%lo]:8877" is not loopback)"},
      {"no port", [](Config& c) { c.addr = "127.0.0.1"; },
       R"(invalid listen address "127.0.0.1": address 127.0.0.1: missing port in address)"},
      {"unbracketed IPv6", [](Config& c) { c.addr = "::1:8877"; },
       R"(invalid listen address "::1:8877": address ::1:8877: too many colons in address)"},
      {"empty address", [](Config& c) { c.addr = ""; }, R"(invalid listen address "": missing port in address)"},
      {"bare colon", [](Config& c) { c.addr = "127.0.0.1:"; }, "listen address must include a port"},
      {"zero interval", [](Config& c) { c.interval = 0ns; }, "interval must be greater than zero"},
      {"negative interval", [](Config& c) { c.interval = -1s; }, "interval must be greater than zero"},
      {"blank page", [](Config& c) { c.uiPath = "   "; }, "uiPath is required"},
      {"no-break-space page", [](Config& c) { c.uiPath = "\xC2\xA0"; }, "uiPath is required"},
      {"empty baseline", [](Config& c) { c.baselinePath = ""; }, "baselinePath is required"},
      {"address checked first",
       [](Config& c) {
         c.addr = "0.0.0.0:1";
         c.interval = 0ns;
         c.uiPath = "";
       },
       R"(listen address "0.0.0.0:1" is not loopback)"},
      {"interval before paths",
       [](Config& c) {
         c.interval = 0ns;
         c.uiPath = "";
       },
       "interval must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from validConfig keeps one case's change from leaking into the next.
    Config config = validConfig();
    c.change(config);
    auto status = validate(config);
    if (*c.error == '\0') {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// Braced Config values list addr, interval, intervalText, uiPath, baselinePath and actionToken in
// that order. Keys match without regard to case and the last one wins ("Addr" over "addr").
// Unknown keys are ignored, and null leaves a field unset. An empty interval gives zero with empty
// text, while a given interval keeps its original text even when it is zero or negative. A leading
// byte-order mark is refused.
TEST(ConfigTest, ReadConfigFiles) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    const char* error;  // "" when the file reads
    // An empty want means every field stays at its default.
    Config want;
  };
  const Case cases[] = {
      {R"({"addr":"127.0.0.2:9000","interval":"1m","uiPath":"C:\\ui.html","baselinePath":"b.json","actionToken":"t"})",
       "",
       {"127.0.0.2:9000", 60s, "1m", "C:\\ui.html", "b.json", "t"}},
      {R"({"interval":""})", "", {}},
      {R"({"interval":"0s"})", "", {"", 0ns, "0s", "", "", ""}},
      {R"({"interval":"-1s"})", "", {"", -1s, "-1s", "", "", ""}},
      {R"({"theme":"dark","UIPATH":"x.html","ADDR":null})", "", {"", 0ns, "", "x.html", "", ""}},
      {R"({"addr":"a:1","Addr":"b:2"})", "", {"b:2", 0ns, "", "", "", ""}},
      {"null", "", {}},
      {R"({"interval":"fast"})", R"(invalid interval "fast": time: invalid duration "fast")", {}},
      {R"({"interval":"500"})", R"(invalid interval "500": time: missing unit in duration "500")", {}},
      {R"({"interval":500})", "json: cannot unmarshal number into field Config.interval of type string", {}},
      {R"({"addr":"x:1","uiPath":true})", "json: cannot unmarshal bool into field Config.uiPath of type string", {}},
      {R"({"kernelEvents":"no"})", "json: cannot unmarshal string into field Config.kernelEvents of type bool", {}},
      {R"(["addr"])", "json: cannot unmarshal array into value of type Config", {}},
      {R"({"addr":"x:1")", "unexpected end of JSON input", {}},
      {"", "unexpected end of JSON input", {}},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' at offset 0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Every case overwrites the same file name in the temporary folder.
    auto config = readConfig(dir.write("ostrel.config.json", c.content));
    if (*c.error != '\0') {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.error);
      continue;
    }
    // Each field is compared by itself, so a failure names the field that differs.
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->addr, c.want.addr);
    EXPECT_EQ(config->interval, c.want.interval);
    EXPECT_EQ(config->intervalText, c.want.intervalText);
    EXPECT_EQ(config->uiPath, c.want.uiPath);
    EXPECT_EQ(config->baselinePath, c.want.baselinePath);
    EXPECT_EQ(config->actionToken, c.want.actionToken);
  }
}

// On Windows only the "open <path>: " prefix is checked, along with the presence of some system
// text after it. Elsewhere the full message, including the strerror text, is checked.
TEST(ConfigTest, ReadConfigReportsTheSystemError) {
  testing::TempDir dir;
  std::string missing = dir.path("ostrel.config.json");
  auto config = readConfig(missing);
  ASSERT_FALSE(config);
#ifdef _WIN32
  EXPECT_EQ(config.error().message().rfind("open " + missing + ": ", 0), 0u) << config.error().message();
  EXPECT_GT(config.error().message().size(), ("open " + missing + ": ").size());
#else
  EXPECT_EQ(config.error().message(), "open " + missing + ": No such file or directory");
#endif

  // A directory opens on some systems and fails on read, on others it fails to open.
  auto directory = readConfig(dir.path(""));
  ASSERT_FALSE(directory);
  // The message may come from either the open or the read, so the test only requires the path
  // followed by ": " somewhere in it.
  EXPECT_NE(directory.error().message().find(dir.path("") + ": "), std::string::npos) << directory.error().message();
}

// A zero interval or an empty string in the file keeps the default value. Any value that is set
// replaces it, and intervalText comes out empty after the merge.
TEST(ConfigTest, FileOverDefaults) {
  Config defaults = validConfig();
  Config empty;
  empty.intervalText = "0s";
  Config applied = applyFileOverDefaults(defaults, empty);
  EXPECT_EQ(applied.addr, defaults.addr);
  EXPECT_EQ(applied.interval, 500ms);
  EXPECT_EQ(applied.uiPath, defaults.uiPath);
  EXPECT_EQ(applied.baselinePath, defaults.baselinePath);
  EXPECT_EQ(applied.actionToken, "");

  // Positional: addr, interval, intervalText, uiPath, baselinePath, actionToken.
  Config file{"[::1]:9000", 2s, "2s", "   ", "base.json", "tok"};
  applied = applyFileOverDefaults(defaults, file);
  EXPECT_EQ(applied.addr, "[::1]:9000");
  EXPECT_EQ(applied.interval, 2s);
  EXPECT_EQ(applied.intervalText, "");
  EXPECT_EQ(applied.uiPath, "   ");  // not trimmed here; validate refuses it
  EXPECT_EQ(applied.baselinePath, "base.json");
  EXPECT_EQ(applied.actionToken, "tok");

  // A negative interval also falls back to the 500ms default, so only a positive interval
  // overrides it.
  file.interval = -1s;
  EXPECT_EQ(applyFileOverDefaults(defaults, file).interval, 500ms);
}

TEST(ConfigTest, WritesTheInstallerForm) {
  Config config{"127.0.0.1:8877",
                90s,
                "ignored",
                "C:\\Program Files\\Ostrel\\ostrel-app.html",
                "C:\\ProgramData\\Ostrel\\<base>&.json",
                ""};
  std::string written = writeConfigFile(config);
  EXPECT_EQ(written,
            "{\n"
            "  \"addr\": \"127.0.0.1:8877\",\n"
            "  \"baselinePath\": \"C:\\\\ProgramData\\\\Ostrel\\\\\\u003cbase\\u003e\\u0026.json\",\n"
            "  \"interval\": \"1m30s\",\n"
            "  \"uiPath\": \"C:\\\\Program Files\\\\Ostrel\\\\ostrel-app.html\"\n"
            "}");

  config.actionToken = "secret";
  config.interval = 500ms;
  written = writeConfigFile(config);
  // Once it is set, actionToken sorts ahead of addr and becomes the first key.
  EXPECT_EQ(written.rfind("{\n  \"actionToken\": \"secret\",\n  \"addr\": ", 0), 0u) << written;
  EXPECT_NE(written.find("\"interval\": \"500ms\""), std::string::npos) << written;

  // What the installer writes, the engine reads back to the same settings.
  testing::TempDir dir;
  // Round trip: the text just written must read back to the same values, with intervalText taken
  // from the written "500ms".
  auto read = readConfig(dir.write("ostrel.config.json", written));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->addr, config.addr);
  EXPECT_EQ(read->interval, config.interval);
  EXPECT_EQ(read->intervalText, "500ms");
  EXPECT_EQ(read->uiPath, config.uiPath);
  EXPECT_EQ(read->baselinePath, config.baselinePath);
  EXPECT_EQ(read->actionToken, "secret");
}

}  // namespace
}  // namespace ostrel::server
