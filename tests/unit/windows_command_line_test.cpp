// Quoting arguments into one Windows command line so that the standard splitting
// gives them back unchanged.

#include "base/windows_command_line.h"

#include <gtest/gtest.h>

#include <random>

namespace ostrel::base {
namespace {

TEST(QuoteWindowsArg, QuotesOnlyWhereNeededAndDoublesOnlyBackslashesBeforeAQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {R"(C:\Program Files\x.exe)", R"("C:\Program Files\x.exe")"},
      {R"(C:\ProgramData\Ostrel\ostrel.config.json)", R"(C:\ProgramData\Ostrel\ostrel.config.json)"},
      {"tab\there", "\"tab\there\""},
      {R"(say"hi")", R"("say\"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(trailing\\ two)", R"("trailing\\ two")"},
      {R"(no\space\)", R"(no\space\)"},
      {"\"", R"("\"")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteWindowsArg(arg), quoted) << arg;
}

// The splitting rule of the Microsoft C runtime and CommandLineToArgvW for everything
// after the program name: 2n backslashes and a quote give n backslashes and toggle
// quoting, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::string> splitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;
          }
          --i;  // the quote toggles, next round
        } else {
          arg.append(n, '\\');
          --i;
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      arg += c;
    }
    args.push_back(arg);
  }
  return args;
}

TEST(JoinWindowsCommandLine, SplitsBackIntoTheSameArguments) {
  std::mt19937 random(20240611);
  const std::string alphabet = "ab\\\" \t";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(1 + random() % 4);
    for (auto& arg : args) {
      const size_t length = random() % 7;
      for (size_t i = 0; i < length; ++i) arg += alphabet[random() % alphabet.size()];
    }
    const std::string line = joinWindowsCommandLine(args);
    ASSERT_EQ(splitWindowsCommandLine(line), args) << line;
  }
  EXPECT_EQ(joinWindowsCommandLine({"a b", "", "c"}), R"("a b" "" c)");
}

}  // namespace
}  // namespace ostrel::base
