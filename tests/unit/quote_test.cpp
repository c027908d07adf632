#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::base {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  const char* quoted;
};

// Overlong forms, encoded surrogates and values past U+10FFFF count as malformed, so each of their
// bytes is escaped alone rather than the code point they would spell.
const QuoteCase kQuotes[] = {
    {"empty", "", R"("")"},
    {"plain", "127.0.0.1:8877", R"("127.0.0.1:8877")"},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"windows path", "C:\\ProgramData\\Ostrel\\ostrel.config.json", R"("C:\\ProgramData\\Ostrel\\ostrel.config.json")"},
    {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other controls", std::string("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
    {"printable beyond ascii kept", "caf\xC3\xA9 500\xC2\xB5s \xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 500\xC2\xB5s \xF0\x9F\x98\x80\""},
    {"replacement character is printable", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    {"C1 control", "\xC2\x85", R"("\u0085")"},
    {"no-break space",
     "a\xC2\xA0"
     "b",
     R"("a\u00a0b")"},
    {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
    {"zero-width space", "\xE2\x80\x8B", R"("\u200b")"},
    {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
    {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
    {"private use", "\xEE\x80\x80", R"("\ue000")"},
    {"noncharacter", "\xEF\xBF\xBF", R"("\uffff")"},
    {"supplementary private use", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
    {"invalid byte",
     "a\xFF"
     "b",
     R"("a\xffb")"},
    {"truncated sequence", "\xC2", R"("\xc2")"},
    {"truncated before ascii",
     "\xE2\x82"
     "a",
     R"("\xe2\x82a")"},
    {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
    {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
};

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  for (const auto& c : kQuotes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace ostrel::base
