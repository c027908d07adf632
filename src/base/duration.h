#pragma once
// Time-span text: "500ms", "1.5s", "1m30s", "-2h". Parsing accepts an optional sign,
// then one or more decimal numbers with optional fraction, each followed by a unit
// (ns, us, µs, ms, s, m, h); "0" alone is zero. The canonical form is the shortest
// such text: "0s", "500ms", "1.5µs", "2s", "1m30s", "1h0m0s".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// Error texts: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
std::string formatDuration(std::chrono::nanoseconds span);

}  // namespace ostrel::base
