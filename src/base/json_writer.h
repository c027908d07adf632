#pragma once
// The one JSON form of the program: keys in the order they are written, "<", ">" and
// "&" escaped, invalid UTF-8 replaced by U+FFFD, floats in their shortest round-trip
// form without exponent between 1e-6 and 1e21, times as RFC 3339. Compact, or indented
// by two spaces with "[]" and "{}" for empty containers.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ostrel::base {

// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);
// Appends a finite double in the shortest form; false (and nothing appended) for NaN or infinity.
bool appendJsonNumber(std::string& out, double v);

class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  template <std::integral I>
  requires(!std::same_as<I, bool>) JsonWriter& value(I n) { return integer(static_cast<int64_t>(n)); }
  JsonWriter& value(double d);
  JsonWriter& value(Time t) { return value(formatRfc3339(t)); }
  JsonWriter& null();
  // A value that is already JSON text (compact); in indented mode it is not re-indented.
  JsonWriter& raw(std::string_view json);

  // Helpers for members: key then value.
  template <class V>
  JsonWriter& member(std::string_view name, const V& v) {
    key(name);
    return value(v);
  }

  // The first encoding failure, such as a number that JSON cannot hold.
  const std::optional<Error>& error() const { return error_; }
  const std::string& text() const { return out_; }
  // Room for at least n more bytes, so that a large text is not copied as it grows.
  void reserve(size_t n) { out_.reserve(out_.size() + n); }
  std::string take() { return std::move(out_); }
  // Forgets the text written so far, keeping its room, so that a long text can be
  // handed on in pieces; what follows is written as if it were still there.
  void clearText() { out_.clear(); }

 private:
  JsonWriter& integer(int64_t n);
  void beforeValue();
  void newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  bool pretty_;
  bool afterKey_ = false;
  std::vector<Level> stack_;
  std::string out_;
  std::optional<Error> error_;
};

}  // namespace ostrel::base
