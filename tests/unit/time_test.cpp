/*
 * Checks that formatRfc3339 drops trailing zeros of the fraction and that parseRfc3339 reads the
 * text back to the same instant. It also checks that parsing applies offsets and refuses malformed
 * or impossible times, and that millisecondsOf truncates to whole microseconds.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

using namespace std::chrono;

TEST(Time, RFC3339TrimsTheFraction) {
  Time base = sys_days{year{2026} / 8 / 14} + hours{9} + minutes{17} + seconds{9};
  struct {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {nanoseconds{0}, "2026-08-14T09:17:09Z"},
      {nanoseconds{123456700}, "2026-08-14T09:17:09.1234567Z"},
      {nanoseconds{500000000}, "2026-08-14T09:17:09.5Z"},
      {nanoseconds{1}, "2026-08-14T09:17:09.000000001Z"},
  };
  for (const auto& c : cases) {
    // 123456700 ns prints as .1234567, its two trailing zeros cut; a zero fraction drops the dot
    // entirely.
    EXPECT_EQ(formatRfc3339(base + c.frac), c.want);
    EXPECT_EQ(parseRfc3339(c.want), base + c.frac) << c.want;
  }
  EXPECT_EQ(formatRfc3339(Time{} - seconds{1}), "1969-12-31T23:59:59Z");
}

TEST(Time, ParseAcceptsOffsetsAndRefusesJunk) {
  Time utc = sys_days{year{2026} / 1 / 1} + hours{10};
  // 12:30 at +02:30 subtracts the offset, giving 10:00 UTC.
  EXPECT_EQ(parseRfc3339("2026-01-01T12:30:00+02:30"), utc);
  EXPECT_EQ(parseRfc3339("2026-01-01T10:00:00.000Z"), utc);
  for (const char* bad : {"", "2026-01-01", "2026-01-01T10:00:00", "2026-02-30T10:00:00Z", "2026-01-01T24:00:00Z",
                          "2026-01-01T10:00:00.Z", "2026-01-01T10:00:00Zjunk", "2026-01-01 10:00:00Z"})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

TEST(Time, MillisecondsCountWholeMicroseconds) {
  // 1,047,999 ns keeps 1047 whole microseconds, so 1.047 rather than 1.048.
  EXPECT_EQ(millisecondsOf(nanoseconds{1'047'999}), 1.047);
  EXPECT_EQ(millisecondsOf(nanoseconds{999}), 0);
  EXPECT_EQ(millisecondsOf(seconds{12}), 12000);
}

}  // namespace
}  // namespace ostrel::base
