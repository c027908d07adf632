/*
 * Tests parseDuration and formatDuration against three tables. One holds span texts that are
 * accepted, with their exact nanosecond counts. One holds texts that are refused, with the message
 * in Go's time-package wording. One holds spans whose shortest text must also parse back to the
 * same count. The cases reach the int64 nanosecond limits and every place where an overflow can
 * occur.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel::base {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The int64 nanosecond bounds; both limits can be parsed exactly and formatted, and one step past
// either one is refused.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  const char* text;
  nanoseconds want;
};

// One leading sign applies to the whole text, a fraction may have digits on only one side of the
// point, and units may repeat or come in any order, e.g. "10.5s4m" is 4 min plus 10.5 s.
const ParseCase kParses[] = {
    {"0", 0ns},
    {"+0", 0ns},
    {"-0", 0ns},
    {"0s", 0ns},
    {"5s", 5s},
    {"+5s", 5s},
    {"-5s", -5s},
    {"1478s", 1478s},
    {"5.0s", 5s},
    {"5.6s", 5600ms},
    {"5.s", 5s},
    {".5s", 500ms},
    {"1.004s", 1004ms},
    {"100.00100s", 100001ms},
    {"10ns", 10ns},
    {"11us", 11us},
    {"12\xC2\xB5s", 12us},  // micro sign
    {"12\xCE\xBCs", 12us},  // Greek mu
    {"13ms", 13ms},
    {"15m", 15min},
    {"16h", 16h},
    {"1m30s", 90s},
    {"10.5s4m", 4min + 10500ms},
    {"-2m3.4s", -(2min + 3400ms)},
    {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
    {"39h9m14.425s", 39h + 9min + 14425ms},
    {"1.5h", 90min},
    // Fractions of an hour stay exact to the nanosecond.
    {"0.3333333333333333333h", 20min},
    {"0.830103483285477580700h", 49min + 48s + 372539827ns},
    // Digits beyond what 63 bits hold lose precision instead of failing.
    {"0.100000000000000000000h", 6min},
    {"9223372036854775807ns", nanoseconds{kMax}},
    {"9223372036854775.807us", nanoseconds{kMax}},
    {"9223372036854ms775us807ns", nanoseconds{kMax}},
    {"-9223372036854775808ns", nanoseconds{kMin}},
    {"-2562047h47m16.854775808s", nanoseconds{kMin}},
};

TEST(DurationParse, AcceptsSpanText) {
  for (const auto& c : kParses) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    // has_value is asserted before dereferencing; on failure the parser's message is shown.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Raw counts are compared, so a fraction that was rounded even one nanosecond off fails.
    EXPECT_EQ(got->count(), c.want.count());
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// The message quotes the whole input. "Missing unit" applies when digits end the text. "Unknown
// unit" names the run of non-digits after a number, up to the next digit: "1e3s" gives "e", and "1
// s" keeps the space.
const ErrorCase kErrors[] = {
    {"", R"(time: invalid duration "")"},
    {"-", R"(time: invalid duration "-")"},
    {"s", R"(time: invalid duration "s")"},
    {".", R"(time: invalid duration ".")"},
    {"-.", R"(time: invalid duration "-.")"},
    {".s", R"(time: invalid duration ".s")"},
    {"+.s", R"(time: invalid duration "+.s")"},
    {"fast", R"(time: invalid duration "fast")"},
    {"--5s", R"(time: invalid duration "--5s")"},
    {"\"1s", R"(time: invalid duration "\"1s")"},
    {"1", R"(time: missing unit in duration "1")"},
    {"500", R"(time: missing unit in duration "500")"},
    {"1.5", R"(time: missing unit in duration "1.5")"},
    {"1s2", R"(time: missing unit in duration "1s2")"},
    {"1d", R"(time: unknown unit "d" in duration "1d")"},
    {"1sx", R"(time: unknown unit "sx" in duration "1sx")"},
    {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
    {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
    {"1S", R"(time: unknown unit "S" in duration "1S")"},
    // Outside printable ASCII every byte is shown as \xHH.
    {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
    {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
    // Overflow, in each place it can happen.
    {"3000000h", R"(time: invalid duration "3000000h")"},
    {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
    {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
    {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
    {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
    {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
    {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
    // Two halves of 2^63 must not wrap around to zero.
    {"9223372036854775808ns9223372036854775808ns",
     R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
};

TEST(DurationParse, RefusesWithGoWording) {
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    // got->count() is evaluated only if the assertion fails, that is, only when a value is
    // present.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

struct FormatCase {
  nanoseconds span;
  const char* text;
};

// Below 1 µs the text is in ns, below 1 ms in µs with the micro sign, and below 1 s in ms. From 1
// s on it uses h, m and s, keeping inner zero parts ("2m0s", "1h0m0s") and dropping trailing zeros
// of the fraction. kMin shows 854775808, so its magnitude is written without wrapping.
const FormatCase kFormats[] = {
    {0ns, "0s"},
    {1ns, "1ns"},
    {-1ns, "-1ns"},
    {999ns, "999ns"},
    {1100ns, "1.1\xC2\xB5s"},
    {1500ns, "1.5\xC2\xB5s"},
    {1ms + 1ns, "1.000001ms"},
    {2200us, "2.2ms"},
    {500ms, "500ms"},
    {999999999ns, "999.999999ms"},
    {1s, "1s"},
    {2s, "2s"},
    {1250ms, "1.25s"},
    {3300ms, "3.3s"},
    {-1500ms, "-1.5s"},
    {90s, "1m30s"},
    {2min, "2m0s"},
    {245s, "4m5s"},
    {4min + 5001ms, "4m5.001s"},
    {8min + 1ns, "8m0.000000001s"},
    {1h, "1h0m0s"},
    {5h + 6min + 7001ms, "5h6m7.001s"},
    {nanoseconds{kMax}, "2562047h47m16.854775807s"},
    {nanoseconds{kMin}, "-2562047h47m16.854775808s"},
};

TEST(DurationFormat, WritesShortestSpanTextThatParsesBack) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDuration(c.span), c.text);
    // Each formatted text must parse back to the exact count, so formatting never loses digits.
    auto back = parseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->count(), c.span.count());
  }
}

}  // namespace
}  // namespace ostrel::base
