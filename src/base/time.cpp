/*
 * Converts between nanosecond UTC time points and RFC 3339 text using std::chrono calendar types,
 * and formats local stamps. parseRfc3339 reads fixed positions through digitsAt, then an optional
 * fraction and a required zone. It returns nullopt for any text it does not match to its end.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace ostrel::base {

using namespace std::chrono;

Time nowUtc() { return time_point_cast<nanoseconds>(system_clock::now()); }

// Truncates to whole microseconds before dividing: 1,234,567 ns gives 1234 µs, so the result is
// 1.234.
double millisecondsOf(nanoseconds span) { return static_cast<double>(span.count() / 1000) / 1000.0; }

std::string formatRfc3339(Time t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = hms.subseconds().count();
  // Whole seconds get no fraction. Otherwise trailing zeros are dropped, so 500000000 ns prints as
  // .5.
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

// Fails when the field runs past the end or holds a non-digit, leaving value partly written.
bool digitsAt(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Time> parseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30. A leap second of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, which truncates to nanoseconds: ".5" gives
      // 500000000.
      if (pos - start < 9) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // +02:00 gives 120 minutes, subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    // Skips the sign, the two hour digits, the colon and the two minute digits.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac};
  return t - offset;
}

std::string formatLocalStamp(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  char buf[32];
  // The stamp is 19 characters, well inside the buffer.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

}  // namespace ostrel::base
