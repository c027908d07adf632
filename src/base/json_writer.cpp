/*
 * Turns values into JSON text. appendJsonString escapes a string byte by byte and copies runs of
 * plain ASCII at once; appendJsonNumber lays out the shortest digits from to_chars in fixed or
 * exponent form. JsonWriter builds a document on top of these. Its stack keeps one level per open
 * container with a count of its entries, and beforeValue uses that count to place commas and, when
 * pretty, a newline indented two spaces per level. key sets afterKey_ so that the next value goes
 * straight after the colon. Every begin needs its end, since an end reads the top level unchecked.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ostrel::base {

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t len;
  unsigned min;
  unsigned code;
  // An ASCII byte is a whole sequence by itself.
  if (c < 0x80) return 1;
  // The lead byte's high bits give the length, the smallest code point that length may encode, and
  // the payload bits the lead carries.
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF, and
  // UTF-16 surrogate code points.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Most text stands for itself: a run of such bytes is copied at once.
  auto plain = [](unsigned char c) {
    // Control bytes, the quote, the backslash, "<", ">", "&" and every byte of 0x80 or above stop
    // a run; the bytes of 0x80 and above go through UTF-8 validation below.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them escaped like the other separators.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // E2 80 A8 is U+2028 and E2 80 A9 is U+2029. Masking the last byte with 0xFE matches both,
      // and its low bit picks which one to write.
      appendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

bool appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest round-trip digits come from the scientific form; the fixed layout is
  // written from those digits so large integers read 12345678901234568000, not the
  // exact binary expansion.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The exponent text keeps its sign and zero padding, as in "e-04" or "e+21", and atoi reads
  // either form.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  double a = std::fabs(v);
  if (negative) out += '-';
  // Exponent form applies only outside [1e-6, 1e21). 1.5e21 comes out as "1.5e+21" and 1e-7 as
  // "1e-7"; zero always takes the fixed path.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return true;
  }
  // For 0.000123 the scientific text is "1.23e-04", so digits is "123" and point is -3, which
  // gives "0.000123".
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // For 12.5 the digits are "125" and point is 2, which gives "12.5".
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return true;
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Places the separator that comes before each array element or member key.
void JsonWriter::beforeValue() {
  // A value right after key belongs to that member, whose comma and newline key has already
  // written.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  // The count is tested before it is incremented, so only the first entry goes without a comma.
  if (level.count++ > 0) out_ += ',';
  // The indent uses the stack size, one step deeper than the line that opened the container.
  if (pretty_) newline(stack_.size());
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  bool hadMembers = stack_.back().count > 0;
  stack_.pop_back();
  // After the pop, the stack size is the closing bracket's depth. An empty container gets no
  // newline, so it stays "{}".
  if (pretty_ && hadMembers) newline(stack_.size());
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  bool hadElements = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && hadElements) newline(stack_.size());
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += pretty_ ? ": " : ":";
  // key goes through beforeValue for the member's separator; afterKey_ then keeps the following
  // value from adding another.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t n) {
  beforeValue();
  // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  beforeValue();
  if (!appendJsonNumber(out_, d)) {
    // Only the first failure is recorded. The "null" written in place of the number keeps the text
    // valid JSON.
    if (!error_)
      error_ = Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d < 0 ? "-Inf" : "+Inf"));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  // The text is appended as given and counts as a single entry of the enclosing container.
  out_.append(json);
  return *this;
}

}  // namespace ostrel::base
