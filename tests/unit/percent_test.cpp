/*
 * Checks percentDecode under three policies and the ASCII helpers. The strict default refuses
 * broken escapes and leaves '+' alone. The query policy turns '+' into a space and keeps a broken
 * escape as written. The path policy re-emits escaped '/' and '%' in upper-case hex, e.g. "%2f" as
 * "%2F", and decodes the rest.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace ostrel::base {
namespace {

TEST(PercentDecode, EachPolicyTreatsPlusAndBadEscapesItsOwnWay) {
  struct Case {
    std::string_view text;
    PercentDecoding how;
    std::optional<std::string> want;
  };
  const PercentDecoding strict{}, query{.plusIsSpace = true, .keepBadEscapes = true}, path{.keepEscaped = "/%"};
  // A lone "%" still fails with plusIsSpace set, because only keepBadEscapes lets a broken escape
  // through, and the path policy keeps none, so "/a%2" fails.
  for (const auto& c : std::initializer_list<Case>{
           {"/a%2Fb%41%61", strict, "/a/bAa"},
           {"a+b", strict, "a+b"},
           {"a+b%2B", query, "a b+"},
           {"%zz", strict, std::nullopt},
           {"%zz", query, "%zz"},
           {"ab%4", strict, std::nullopt},
           {"ab%4", query, "ab%4"},
           {"%", {.plusIsSpace = true}, std::nullopt},
           {"%00%ff", strict, std::string("\0\xff", 2)},
           {"/a%2fb%2F%25%41%2e", path, "/a%2Fb%2F%25A."},
           {"/a%2", path, std::nullopt},
       }) {
    EXPECT_EQ(percentDecode(c.text, c.how), c.want) << c.text;
  }
}

TEST(Ascii, FoldsOnlyASCIILetters) {
  EXPECT_EQ(toUpperAscii("tcp6-i\xC3\xA9"), "TCP6-I\xC3\xA9");
  EXPECT_EQ(toLowerAscii("Content-LENGTH"), "content-length");
  EXPECT_TRUE(equalFoldAscii("X-Ostrel-Token", "x-ostrel-token"));
  // The two-byte é and É differ only outside ASCII, so folding leaves them unequal.
  EXPECT_FALSE(equalFoldAscii("\xC3\xA9", "\xC3\x89"));
  EXPECT_EQ(hexDigitValue('f'), 15);
  EXPECT_EQ(hexDigitValue('G'), -1);
}

}  // namespace
}  // namespace ostrel::base
