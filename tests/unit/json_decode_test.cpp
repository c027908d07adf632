/*
 * Tests the JSON decoder against a table of documents. Each one is decoded into a Record through
 * recordFields, and the test checks either the expected error message or the final field values.
 * Further tests cover exact key matches winning over case-folded ones, refusal of unknown keys,
 * raw field hooks, the body reader's one-value rule and size-limit handling, nesting depth, and
 * randomly damaged input. decodeJson parses and binds in one call. parseJson followed by
 * decodeJsonObject splits those two steps, so one parsed value can be bound under different
 * options.
 */
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ostrel::base {
namespace {

// The record every case decodes into; its fields start with marker values so a case
// can tell "left as it was" from "set".
struct Record {
  // Marker values: a case whose key is absent or null expects these unchanged, so {"name":null}
  // still leaves name as "keep".
  std::string name = "keep";
  bool on = false;
  int64_t n = 7;
};

// Builds a fresh binding of three JSON keys to r's fields. It hands over the addresses of those
// fields, so r must outlive every decode that uses the result.
JsonFields recordFields(Record& r) {
  JsonFields fields;
  // Each registration returns the same JsonFields, so the calls chain. The key strings are matched
  // against document keys, and the table shows they also match when only the letter case differs.
  fields.text("name", &r.name).boolean("on", &r.on).integer("n", &r.n);
  return fields;
}

struct DecodeCase {
  const char* json;
  const char* wantError;  // "" when the decode succeeds
  // Expected field values; they are unused when wantError is non-empty, hence the {} in those
  // rows.
  Record want;
};

// Offsets in syntax errors count bytes from 0. In {"name":"x"} x the closing brace is byte 11 and
// the space is byte 12, so the stray x is reported at 13. Integer fields take only plain digits
// within int64, so 1.0 and 1e3 are refused even though their values are whole.
const DecodeCase kDecodes[] = {
    {R"({"name":"x","on":true,"n":42})", "", {"x", true, 42}},
    {R"({"NAME":"x","On":true,"N":1})", "", {"x", true, 1}},
    {R"({"name":"a","name":"b"})", "", {"b", false, 7}},
    // The later key wins whether it matched exactly or by case folding.
    {R"({"name":"a","NAME":"b"})", "", {"b", false, 7}},
    {R"({"NAME":"b","name":"a"})", "", {"a", false, 7}},
    {R"({"name":"a","NAME":"b","name":"c"})", "", {"c", false, 7}},
    {R"({"name":null,"on":null,"n":null})", "", {"keep", false, 7}},
    {R"({"theme":"dark","x":{"y":[1,{"z":null}]},"name":"ok"})", "", {"ok", false, 7}},
    {"null", "", {"keep", false, 7}},
    {"  {}  ", "", {"keep", false, 7}},
    {R"({"name":"\u00e9\u003c\n\ud83d\ude00"})", "", {"\xC3\xA9<\n\xF0\x9F\x98\x80", false, 7}},
    {"{\"name\":\"a\xFF-b\"}", "", {"a\xEF\xBF\xBD-b", false, 7}},
    {R"({"n":-9223372036854775808})", "", {"keep", false, INT64_MIN}},
    {R"({"n":9223372036854775807})", "", {"keep", false, INT64_MAX}},
    {R"({"n":9223372036854775808})",
     "json: cannot unmarshal number 9223372036854775808 into field Record.n of type int64",
     {}},
    {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into field Record.n of type int64", {}},
    {R"({"n":1.0})", "json: cannot unmarshal number 1.0 into field Record.n of type int64", {}},
    {R"({"n":1e3})", "json: cannot unmarshal number 1e3 into field Record.n of type int64", {}},
    {R"({"n":"1"})", "json: cannot unmarshal string into field Record.n of type int64", {}},
    {R"({"name":5})", "json: cannot unmarshal number into field Record.name of type string", {}},
    {R"({"NAME":[]})", "json: cannot unmarshal array into field Record.name of type string", {}},
    {R"({"on":"true"})", "json: cannot unmarshal string into field Record.on of type bool", {}},
    {R"({"on":{}})", "json: cannot unmarshal object into field Record.on of type bool", {}},
    {"[]", "json: cannot unmarshal array into value of type Record", {}},
    {R"("x")", "json: cannot unmarshal string into value of type Record", {}},
    {"12", "json: cannot unmarshal number into value of type Record", {}},
    // Syntax errors name the character and where it is.
    {"", "unexpected end of JSON input", {}},
    {"   ", "unexpected end of JSON input", {}},
    {R"({"name":"x")", "unexpected end of JSON input", {}},
    {R"({"name":"x"} x)", "invalid character 'x' after top-level value at offset 13", {}},
    {R"({"name":"x"}{})", "invalid character '{' after top-level value at offset 12", {}},
    {R"({"name":x})", "invalid character 'x' at offset 8", {}},
    {R"({"name":'x'})", "invalid character '\\'' at offset 8", {}},
    {R"({"on":trux})", "invalid character 'x' in literal true at offset 9", {}},
    {"trux", "invalid character 'x' in literal true at offset 3", {}},
    {R"({"a":1,})", "invalid character '}' at offset 7", {}},
    {R"({"a" 1})", "invalid character '1' at offset 5", {}},
    {"{\"a\":\"x\ny\"}", "invalid character '\\n' at offset 7", {}},
    {R"({"a":"\q"})", "invalid character 'q' at offset 7", {}},
    {R"({"a":"\udc00"})", "invalid escape in string literal at offset 12", {}},
    {"\xEF\xBB\xBF{}", "invalid character '\\xef' at offset 0", {}},
};

TEST(JsonDecodeTest, DecodesIntoDeclaredFields) {
  for (const auto& c : kDecodes) {
    SCOPED_TRACE(c.json);
    Record r;
    // typeName is the name the error messages print, both as the owner of a field (Record.n) and
    // as the target of a top-level mismatch.
    auto status = decodeJson(c.json, recordFields(r), {.typeName = "Record"});
    // An empty expectation means success, so only its first character is tested.
    if (*c.wantError != '\0') {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.wantError);
      continue;
    }
    // On failure the message is streamed, so the trace shows why the decode was refused.
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(r.name, c.want.name);
    EXPECT_EQ(r.on, c.want.on);
    EXPECT_EQ(r.n, c.want.n);
  }
}

TEST(JsonDecodeTest, ExactMatchWinsOverCaseFolding) {
  std::string lower, upper;
  JsonFields fields;
  fields.text("ab", &lower).text("AB", &upper);
  // "AB" matches the field AB exactly. "Ab" matches neither exactly and lands in ab, not AB, so
  // upper keeps the exact value.
  ASSERT_TRUE(decodeJson(R"({"AB":"exact","Ab":"folded"})", fields, {}));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");
}

TEST(JsonDecodeTest, UnknownFieldsRefusedOnRequest) {
  Record r;
  auto fields = recordFields(r);
  // Parsing once and binding twice shows that the option alone decides the outcome for the same
  // value.
  auto value = parseJson(R"({"Name":"x","theme":"dark"})");
  ASSERT_TRUE(value);
  // Without the option, the unknown key theme is skipped and Name folds onto name.
  EXPECT_TRUE(decodeJsonObject(*value, fields, {.typeName = "Record"}));
  // With disallowUnknownFields set, a key that matches no field, exactly or by folding, fails the
  // decode, and the message names that key.
  auto refused = decodeJsonObject(*value, fields, {.typeName = "Record", .disallowUnknownFields = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(json: unknown field "theme")");
}

TEST(JsonDecodeTest, RawHookSeesValueInDocumentOrder) {
  std::vector<std::string> seen;
  JsonFields fields;
  // A raw hook receives the parsed JsonValue unbound and returns a Status. It does its own type
  // check and can build the standard type error with jsonTypeError.
  fields.raw("items", [&](const JsonValue& v) -> Status {
    if (v.kind != JsonValue::Kind::array) return fail(jsonTypeError(v, "List", "items", "[]Item"));
    for (const auto& item : v.items) {
      // Numbers keep their source text, so 2.50 is seen as "2.50" and is not reformatted.
      for (const auto& m : item.members) seen.push_back(m.key + "=" + m.value.text);
    }
    return {};
  });
  // Inside the array's object both b members are kept in document order, unlike bound fields,
  // where the later key wins. The null under ITEMS folds onto items but never reaches the hook:
  // the hook would reject a non-array and the decode would fail.
  ASSERT_TRUE(decodeJson(R"({"items":[{"b":"1","a":2.50,"b":"3"}],"ITEMS":null})", fields, {}));
  EXPECT_EQ(seen, (std::vector<std::string>{"b=1", "a=2.50", "b=3"}));

  auto wrong = decodeJson(R"({"items":{}})", fields, {});
  ASSERT_FALSE(wrong);
  // Every part of this message comes from the hook's own jsonTypeError arguments; no typeName was
  // given in the options.
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal object into field List.items of type []Item");

  JsonFields failing;
  // A hook's failure becomes the decode's error with its message unchanged.
  failing.raw("x", [](const JsonValue&) -> Status { return fail("bad x"); });
  auto failed = decodeJson(R"({"x":1})", failing, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bad x");
}

struct BodyCase {
  std::string body;
  // Whether the held bytes were cut at the size limit, meaning the document may continue past
  // them.
  bool truncated;
  const char* wantError;  // "" when the body is accepted
};

TEST(JsonDecodeTest, BodyReaderTakesExactlyOneValue) {
  // Without truncation, trailing whitespace is accepted, any second value (even a bare number) is
  // refused as multiple values, and a stray character is a syntax error. With truncation, errors
  // the held bytes already fix, such as a bad character or a complete second value, are reported
  // as such. Anything that could still become valid reports too large: "12" might be the start of
  // a longer number. The 9-byte prefix plus 65527 a's makes the last body exactly 65536 bytes.
  const BodyCase cases[] = {
      {R"({"name":"x"})", false, ""},
      {"{\"name\":\"x\"} \r\n\t ", false, ""},
      {R"({"name":"x"}{"name":"y"})", false, "multiple values are not allowed"},
      {R"({"name":"x"} 1)", false, "multiple values are not allowed"},
      {R"({"name":"x"} x)", false, "invalid character 'x' at offset 13"},
      {R"({"name":"x"} {)", false, "unexpected EOF"},
      {R"({"name":5} x)", false, "json: cannot unmarshal number into field Record.name of type string"},
      {R"({"other":1})", false, R"(json: unknown field "other")"},
      {"[1]", false, "json: cannot unmarshal array into value of type Record"},
      {"", false, "unexpected EOF"},
      {R"({"name":)", false, "unexpected EOF"},
      // Past the size limit: only what the held bytes already decide is reported as such.
      {R"({"name":"x"})", true, "http: request body too large"},
      {R"({"name":"x"}   )", true, "http: request body too large"},
      {R"({"name":)", true, "http: request body too large"},
      {R"({"name":"x"} {"na)", true, "http: request body too large"},
      {R"({"name":"x"} 12)", true, "http: request body too large"},
      {R"({"name":x)", true, "invalid character 'x' at offset 8"},
      {R"({"name":"x"} x)", true, "invalid character 'x' at offset 13"},
      {R"({"name":"x"} {})", true, "multiple values are not allowed"},
      {"{\"name\":\"" + std::string(65536 - 9, 'a'), true, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + (c.truncated ? " (truncated)" : ""));
    Record r;
    // The type name is passed directly here, and the {"other":1} row shows this reader refuses
    // unknown keys without being asked.
    auto status = decodeJsonBody(c.body, c.truncated, recordFields(r), "Record");
    if (*c.wantError == '\0') {
      EXPECT_TRUE(status) << status.error().message();
      // Every accepted body sets name to x, so this also proves the value was bound.
      EXPECT_EQ(r.name, "x");
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.wantError);
    }
  }
}

TEST(JsonDecodeTest, NestingDepthIsBounded) {
  // depth opening brackets followed by as many closing ones; depth 2 gives [[]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(kJsonMaxDepth)));
  auto tooDeep = parseJson(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(tooDeep);
  // The reported offset is the index of the first bracket beyond the limit, which is
  // kJsonMaxDepth.
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth at offset " + std::to_string(kJsonMaxDepth));
  // A million unclosed brackets must still end in an error.
  EXPECT_FALSE(parseJson(std::string(1000000, '[')));
  Record r;
  // The same holds through the body reader with truncation, for 65536 opening braces.
  EXPECT_FALSE(decodeJsonBody(std::string(65536, '{'), true, recordFields(r), "Record"));
}

// Random bytes and random damage to a valid document must always end in a value or a
// readable error, never a crash, a hang or an empty message.
TEST(JsonDecodeTest, GarbageNeverCrashes) {
  // A valid starting point that exercises escapes, a negative integer, and an ignored key holding
  // an exponent number, a null and a nested object.
  const std::string valid = R"({"name":"x\u00e9","on":true,"n":-12,"x":[1.5e3,null,{"y":"\n"}]})";
  // Damage characters: JSON punctuation, backslash and u for escapes, literal letters, digits,
  // number signs, and two bytes above 0x7F.
  const std::string alphabet = "{}[]:,\"\\ u0123456789.eE+-tfnrl\x80\xff";
  // A fixed seed, so a failing input recurs on every run.
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // Even rounds damage the valid document with 1 to 4 edits; odd rounds build 0 to 39 random
    // characters.
    if (round % 2 == 0) {
      input = valid;
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
        // at may equal the size, so an insert there appends, a replace there is skipped, and a
        // truncation at 0 leaves empty input.
        size_t at = random() % (input.size() + 1);
        char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          case 1:
            if (at < input.size()) input[at] = c;
            break;
          default:
            input = input.substr(0, at);
            break;
        }
      }
    } else {
      for (size_t len = random() % 40; len > 0; --len) input += alphabet[random() % alphabet.size()];
    }
    Record r;
    auto whole = decodeJson(input, recordFields(r), {.typeName = "Record"});
    if (!whole) {
      ASSERT_FALSE(whole.error().message().empty()) << input;
    }
    // Every third round treats the input as cut at the size limit, across both kinds of round. r
    // is reused because only the messages are checked.
    auto body = decodeJsonBody(input, round % 3 == 0, recordFields(r), "Record");
    if (!body) {
      ASSERT_FALSE(body.error().message().empty()) << input;
    }
  }
}

}  // namespace
}  // namespace ostrel::base
