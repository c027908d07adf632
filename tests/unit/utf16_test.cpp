/*
 * Converts between UTF-16 and UTF-8 in table-driven cases: exact pairs must round-trip both ways,
 * while unpaired surrogates and invalid UTF-8 are checked one way only, each bad piece becoming
 * U+FFFD.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

// Pairs that convert exactly both ways.
const Utf16Case kRoundTrips[] = {
    {"empty", u"", ""},
    {"ascii path", u"C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\svchost.exe"},
    {"two-byte forms", u"caf\u00e9 \u00fc\u00df", "caf\xc3\xa9 \xc3\xbc\xc3\x9f"},
    {"three-byte forms", u"\u20ac\u4e2d\uffff", "\xe2\x82\xac\xe4\xb8\xad\xef\xbf\xbf"},
    {"last code point before surrogates", u"\ud7ff", "\xed\x9f\xbf"},
    {"first code point after surrogates", u"\ue000", "\xee\x80\x80"},
    {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
    {"highest code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
    {"lowest supplementary", u"\U00010000", "\xf0\x90\x80\x80"},
    {"embedded NUL kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
};

// Every pair is checked in both directions, so each encoder's output is also the other's input.
TEST(Utf16, ConvertsBothWays) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // With two highs, the first has no low after it and becomes U+FFFD while the second pairs into
  // U+1F600; a low before a high pairs with nothing.
  const Utf16Case cases[] = {
      {"lone high at end", u"a" + std::u16string(1, 0xD83D), "a" + r},
      {"lone low", std::u16string(1, 0xDE00) + u"b", r + "b"},
      {"high then ascii", std::u16string{0xD83D, u'x'}, r + "x"},
      {"two highs then low pair up once", std::u16string{0xD83D, 0xD83D, 0xDE00}, r + "\xf0\x9f\x98\x80"},
      {"low before high", std::u16string{0xDE00, 0xD83D}, r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
  }
}

// A maximal subpart is the longest prefix that could still begin a valid sequence: E2 82 before a
// gives one U+FFFD, but E0 80 AF gives three because E0 allows only A0 to BF next, ED A0 80 three
// because ED allows only 80 to 9F, and F4 90 four because F4 allows only 80 to 8F.
TEST(Utf16, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  const char16_t r = 0xFFFD;
  const Utf16Case cases[] = {
      {"stray continuation", u"a" + std::u16string(1, r) + u"b",
       "a\x80"
       "b"},
      {"C0 overlong lead", std::u16string{r, r}, "\xc0\xaf"},
      {"lead byte beyond F4", std::u16string{r, u'a'},
       "\xf5"
       "a"},
      {"truncated three-byte", std::u16string{r, u'a'},
       "\xe2\x82"
       "a"},
      {"truncated at end", std::u16string{u'a', r}, "a\xf0\x9f\x98"},
      {"overlong three-byte", std::u16string{r, r, r}, "\xe0\x80\xaf"},
      {"encoded surrogate", std::u16string{r, r, r}, "\xed\xa0\x80"},
      {"beyond U+10FFFF", std::u16string{r, r, r, r}, "\xf4\x90\x80\x80"},
      {"ascii breaks a sequence", std::u16string{r, u'A', u'B'},
       "\xe2"
       "AB"},
      {"bad then good", std::u16string{r, 0x20AC}, "\xff\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
  }
}

}  // namespace
}  // namespace ostrel::base
