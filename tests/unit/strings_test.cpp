#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace ostrel::base {
namespace {

TEST(StringsTest, ParseBool) {
  for (const char* yes : {"true", "TRUE", "True", "yes", "Yes", "YES", "1"}) EXPECT_TRUE(parseBool(yes)) << yes;
  for (const char* no : {"", "on", "y", "t", "0", "false", "no", " true", "yes ", "11", "tru"}) {
    EXPECT_FALSE(parseBool(no)) << no;
  }
}

TEST(StringsTest, EqualFoldASCII) {
  EXPECT_TRUE(equalFoldAscii("LocalHost", "localhost"));
  EXPECT_TRUE(equalFoldAscii("", ""));
  EXPECT_FALSE(equalFoldAscii("localhost", "localhos"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));                // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(equalFoldAscii("\xC3\xA9", "\xC3\x89"));  // é and É: only ASCII folds
}

TEST(StringsTest, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f a b \n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x82", "x"},  // no-break, ideographic and en spaces
      {"\xC2\x85x\xE2\x80\xA8", "x"},              // NEL and line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},              // invalid bytes are kept, not eaten
      {"x \xA0", "x \xA0"},                        // a lone continuation byte is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, ToValidUTF8) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain \xC3\xA9\xF0\x9F\x98\x80", "plain \xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF-b", "a\xEF\xBF\xBD-b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short: one per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::base
