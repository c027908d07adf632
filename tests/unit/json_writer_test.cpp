/*
 * Tests the JSON writer: appendJsonNumber's text for doubles and its refusal of non-finite values,
 * appendJsonString's escaping and repair of invalid UTF-8, and JsonWriter's compact and indented
 * layouts built from nested begin and end calls. JsonWriter holds an encoding error instead of
 * returning one from each call, so a chain keeps going and error() is read at the end.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace ostrel::base {
namespace {

// A refused value fails the test but still returns whatever text was appended.
std::string number(double v) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, v));
  return out;
}

TEST(JsonNumber, ShortestFormWithoutExponentInTheUsualRange) {
  // Plain decimals are used up to 1e20, and exponent form is used from 1e21 up and for 1.5e-7,
  // while 1e-6 stays plain. The digits are the fewest that read back to the same double, so 0.1 +
  // 0.2 needs 17 of them.
  struct {
    double v;
    const char* want;
  } cases[] = {
      {12, "12"},
      {0.25, "0.25"},
      {1.047, "1.047"},
      {0, "0"},
      {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1e-6, "0.000001"},
      {123456789012345678901.0 / 10, "12345678901234570000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {-2.5e22, "-2.5e+22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.v), c.want) << c.v;
    // Each expected text must parse back to exactly the input double, so the short form loses
    // nothing.
    EXPECT_EQ(std::strtod(c.want, nullptr), c.v) << "reads back: " << c.want;
  }
}

TEST(JsonNumber, NonFiniteIsAnEncodingError) {
  JsonWriter w;
  // NaN inside an array: the chain still runs to endArray, and the failure shows only through
  // error().
  w.beginArray().value(std::numeric_limits<double>::quiet_NaN()).endArray();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error()->message(), "json: unsupported value: NaN");
  std::string out;
  // The free function reports failure by returning false and leaves out untouched.
  EXPECT_FALSE(appendJsonNumber(out, -INFINITY));
  EXPECT_EQ(out, "");
}

TEST(JsonString, EscapesAndInvalidUtf8) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"C:\\Tools\\a&b<c>.exe", R"("C:\\Tools\\a\u0026b\u003cc\u003e.exe")"},
      {"quote\" nl\n tab\t cr\r", R"("quote\" nl\n tab\t cr\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff end", R"("bad\ufffd end")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  // pretty selects the layout; the same calls build both strings.
  auto build = [](bool pretty) {
    JsonWriter w(pretty);
    w.beginObject();
    w.member("name", "x");
    w.key("empty_list").beginArray().endArray();
    w.key("empty_map").beginObject().endObject();
    w.key("list").beginArray().value(1).value(true).null().endArray();
    // A Time member is written as a quoted UTC timestamp string, as the expected text shows.
    w.key("nested").beginObject().member("at", Time{} + std::chrono::seconds(1)).endObject();
    w.endObject();
    return w.take();
  };
  EXPECT_EQ(
      build(false),
      R"({"name":"x","empty_list":[],"empty_map":{},"list":[1,true,null],"nested":{"at":"1970-01-01T00:00:01Z"}})");
  // Indented output uses two spaces per level and a space after each colon, and empty containers
  // stay on one line.
  EXPECT_EQ(build(true), R"({
  "name": "x",
  "empty_list": [],
  "empty_map": {},
  "list": [
    1,
    true,
    null
  ],
  "nested": {
    "at": "1970-01-01T00:00:01Z"
  }
})");
}

}  // namespace
}  // namespace ostrel::base
