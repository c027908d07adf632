#pragma once
// Points in time are UTC with nanosecond precision; the text form is RFC 3339 with
// the fraction trimmed of trailing zeros ("2026-08-14T09:17:09.1234567Z").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

Time nowUtc();

// Milliseconds of a span counted in whole microseconds: at most three decimals.
double millisecondsOf(std::chrono::nanoseconds span);

std::string formatRfc3339(Time t);
// Accepts what formatRfc3339 writes and any RFC 3339 offset; nullopt when malformed.
std::optional<Time> parseRfc3339(std::string_view text);

// The local date and time as "2026/08/14 11:17:09", the logger's prefix.
std::string formatLocalStamp(std::chrono::system_clock::time_point t);

}  // namespace ostrel::base
