#include "base/duration.h"

#include <cstdint>

namespace ostrel::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative span; positive spans stop one below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Span errors quote the text byte by byte: anything outside printable ASCII shows as
// \xHH, so a stray micro sign or control character is visible in the message.
std::string quoteSpanText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // "µs" is written with the micro sign U+00B5 or the Greek letter mu U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// The text is built right to left, ending at buf[pos]. Writes the fraction of
// v / 10^precision without trailing zeros (and without the point when it is zero);
// returns the integer part.
uint64_t writeFraction(char* buf, size_t& pos, uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return v;
}

void writeInteger(char* buf, size_t& pos, uint64_t v) {
  do {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return fail("time: invalid duration " + quoteSpanText(orig)); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return invalid();

    // Whole part; anything past 2^63 cannot be a span.
    uint64_t whole = 0;
    size_t digits = 0;
    for (; digits < text.size() && isDigit(text[digits]); ++digits) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[digits] - '0');
      if (whole > kLimit) return invalid();
    }
    text.remove_prefix(digits);
    bool hasWhole = digits > 0;

    // Fraction: digits past what 63 bits hold only lose precision, never fail.
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t n = 0;
      bool saturated = false;
      for (; n < text.size() && isDigit(text[n]); ++n) {
        if (saturated) continue;
        if (fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(text[n] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      text.remove_prefix(n);
      hasFraction = n > 0;
    }
    if (!hasWhole && !hasFraction) return invalid();  // ".s", "-.s"

    size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) ++unitLength;
    if (unitLength == 0) return fail("time: missing unit in duration " + quoteSpanText(orig));
    std::string_view unitText = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    uint64_t unit = unitValue(unitText);
    if (unit == 0) {
      return fail("time: unknown unit " + quoteSpanText(unitText) + " in duration " + quoteSpanText(orig));
    }

    if (whole > kLimit / unit) return invalid();
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return invalid();
    }
    // Both terms are at most 2^63, so checking before adding keeps the sum from
    // wrapping past 2^64 back into range.
    if (value > kLimit - total) return invalid();
    total += value;
  }
  if (negative) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::string formatDuration(std::chrono::nanoseconds span) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t pos = sizeof buf;
  const bool negative = span.count() < 0;
  uint64_t u = static_cast<uint64_t>(span.count());
  if (negative) u = 0 - u;

  buf[--pos] = 's';
  if (u < kSecond) {
    // Under a second the largest unit that keeps the number at or above 1.
    int precision = 0;
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      buf[--pos] = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      buf[--pos] = '\xB5';  // the micro sign, U+00B5 in UTF-8
      buf[--pos] = '\xC2';
    } else {
      precision = 6;
      buf[--pos] = 'm';
    }
    u = writeFraction(buf, pos, u, precision);
    writeInteger(buf, pos, u);
  } else {
    u = writeFraction(buf, pos, u, 9);
    writeInteger(buf, pos, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      writeInteger(buf, pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        writeInteger(buf, pos, u);
      }
    }
  }
  if (negative) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

}  // namespace ostrel::base
