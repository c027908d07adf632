#pragma once
// Strict decoding of JSON objects into fields the caller declares, with the rules of
// Go's encoding/json that our files and clients rely on: a key matches its field
// exactly or else without regard to ASCII letter case; when a key occurs twice the
// later value wins; null leaves a field as it was; a value of another type fails the
// whole decode; unknown keys are ignored or, on request, refused.
//
// Messages follow Go's where a user may know them: `json: unknown field "x"`,
// `json: cannot unmarshal number into field Config.interval of type string`. Syntax
// errors name the character and its byte offset (0-based).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ostrel::base {

struct JsonMember;

// One parsed JSON value. Unlike a general-purpose DOM it keeps what strict decoding
// needs: every member of an object in document order, duplicates included, and each
// number exactly as written, so 1.0 can be told from 1.
struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;                 // a string's contents (valid UTF-8) or a number's literal
  std::vector<JsonValue> items;     // an array's elements
  std::vector<JsonMember> members;  // an object's members, in document order
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Containers nested deeper than this are refused rather than parsed, so hostile input
// cannot exhaust the stack of whoever walks or frees the tree.
inline constexpr size_t kJsonMaxDepth = 1000;

// The word for a value's kind in decode errors: "string", "number", "bool", "array",
// "object" or "null".
std::string_view jsonKindName(JsonValue::Kind kind);

// "json: cannot unmarshal <kind> into field <type>.<key> of type <want>", for hooks
// that check a value's kind themselves. Numbers show their literal when `showNumber`.
Error jsonTypeError(const JsonValue& value, std::string_view typeName, std::string_view key, std::string_view want,
                    bool showNumber = false);

// The fields an object is decoded into. The variables named must outlive the decode.
class JsonFields {
 public:
  // Receives the value of its key (never null); an error ends the decode with it.
  using Hook = std::function<Status(const JsonValue&)>;
  using Target = std::variant<std::string*, bool*, int64_t*, Hook>;
  struct Field {
    std::string key;
    Target target;
  };

  JsonFields& text(std::string key, std::string* target);
  JsonFields& boolean(std::string key, bool* target);
  // Integers only: a fraction, an exponent or a value outside int64 fails the decode.
  JsonFields& integer(std::string key, int64_t* target);
  JsonFields& raw(std::string key, Hook hook);

  // The field a key fills: the exact match first, else the first one equal under
  // ASCII case folding; nullptr when none.
  const Field* find(std::string_view key) const;

 private:
  std::vector<Field> fields_;
};

struct JsonDecodeOptions {
  std::string_view typeName;  // the target's name in messages ("Config")
  bool disallowUnknownFields = false;
};

// Exactly one JSON value with nothing but white space around it.
Result<JsonValue> parseJson(std::string_view text);

// Fills the fields from an object in document order. A top-level null changes
// nothing; any other non-object fails. On failure the fields decoded before the
// fault keep their new values, so callers decode into a fresh record.
Status decodeJsonObject(const JsonValue& value, const JsonFields& fields, const JsonDecodeOptions& options);

// parseJson then decodeJsonObject: the reading of a whole file.
Status decodeJson(std::string_view text, const JsonFields& fields, const JsonDecodeOptions& options);

// The strict reading of a request body: one value decoded with unknown keys refused,
// then only white space may follow ("multiple values are not allowed" for a second
// value, the syntax error for anything else). `body` holds the bytes up to the size
// limit and `truncated` says the body went on past it: whatever needs those further
// bytes fails with "http: request body too large". Messages carry no prefix; the HTTP
// layer adds its own.
Status decodeJsonBody(std::string_view body, bool truncated, const JsonFields& fields, std::string_view typeName);

}  // namespace ostrel::base
