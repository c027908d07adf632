#include "base/json_decode.h"

#include <boost/json.hpp>
// basic_parser is a template; its definitions come with this header.
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <exception>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/strings.h"

namespace ostrel::base {
namespace {

namespace json = boost::json;

// Builds a JsonValue tree from the parser's events without recursion: open containers
// wait on a stack and join their parent when they end. Object members are appended as
// their keys arrive, so duplicates stay in place and in order.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  JsonValue take() { return std::move(result_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) { return open(JsonValue::Kind::array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(JsonValue::Kind::object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    JsonValue v;
    v.kind = JsonValue::Kind::string;
    v.text = finishText(s);
    return add(std::move(v));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.back().members.push_back(JsonMember{finishText(s), JsonValue{}});
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }

  bool on_bool(bool b, json::error_code&) {
    JsonValue v;
    v.kind = JsonValue::Kind::boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  bool on_null(json::error_code&) { return add(JsonValue{}); }

  // Comments are not enabled in the options, so these never run.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The parser lets invalid UTF-8 through so that it can be replaced the way Go's
  // decoder does it, instead of failing a whole file over one stray byte.
  std::string finishText(json::string_view last) {
    part_.append(last.data(), last.size());
    std::string text = std::move(part_);
    part_.clear();
    for (unsigned char c : text) {
      if (c >= 0x80) return toValidUtf8(text);
    }
    return text;
  }

  bool number(json::string_view last) {
    JsonValue v;
    v.kind = JsonValue::Kind::number;
    v.text = finishText(last);
    return add(std::move(v));
  }

  bool open(JsonValue::Kind kind) {
    JsonValue v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(JsonValue v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (JsonValue& parent = stack_.back(); parent.kind == JsonValue::Kind::object) {
      parent.members.back().value = std::move(v);
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<JsonValue> stack_;
  std::string part_;
  JsonValue result_;
};

// One value parsed from the front of a text. `more` says the text may go on beyond
// what is given; then a value that could still continue is not done.
struct ParseStep {
  size_t consumed = 0;  // bytes used, trailing white space included; the error's offset on failure
  bool done = false;
  json::error_code error;
  bool outOfMemory = false;
  JsonValue value;
};

ParseStep parseOne(std::string_view text, bool more) {
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  ParseStep step;
  try {
    json::basic_parser<TreeBuilder> parser(options);
    step.consumed = parser.write_some(more, text.data(), text.size(), step.error);
    step.done = !step.error && parser.done();
    if (step.done) step.value = parser.handler().take();
  } catch (const std::exception&) {
    // The only throwing part is the handler's allocation.
    step.outOfMemory = true;
  }
  return step;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string offsetText(size_t offset) { return " at offset " + std::to_string(offset); }

// A byte as Go shows it in syntax errors: 'x', '"', '\'' and escapes for the rest.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string quoted = quote(std::string_view(&c, 1));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Depending on where a misspelt literal sits, the parser stops at its first byte or
// at the bad one; either way the user is told the byte that actually differs.
std::string literalError(std::string_view text, size_t start) {
  std::string_view literal = text[start] == 't' ? "true" : text[start] == 'f' ? "false" : "null";
  for (size_t k = 1; k < literal.size() && start + k < text.size(); ++k) {
    if (text[start + k] != literal[k]) {
      return "invalid character " + quoteChar(text[start + k]) + " in literal " + std::string(literal) +
             offsetText(start + k);
    }
  }
  return "invalid character " + quoteChar(text[start]) + offsetText(start);
}

bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// `eofText` differs as in Go: a whole text ends with "unexpected end of JSON input", a
// stream (a request body) with "unexpected EOF".
Error syntaxError(std::string_view text, const ParseStep& step, size_t base, std::string_view eofText) {
  if (step.outOfMemory) return Error("json: out of memory");
  size_t offset = base + step.consumed;
  using json::error;
  const json::error_code& ec = step.error;
  if (ec == error::incomplete) return Error(std::string(eofText));
  if (ec == error::too_deep) return Error("exceeded max depth" + offsetText(offset));
  if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate ||
      ec == error::expected_hex_digit || ec == error::expected_utf16_escape || ec == error::invalid_escape) {
    return Error("invalid escape in string literal" + offsetText(offset));
  }
  if (ec == error::exponent_overflow) return Error("number out of range" + offsetText(offset));
  if (ec == error::syntax && offset < text.size()) {
    size_t start = offset;
    while (start > 0 && isLowerLetter(text[start - 1])) --start;
    if (char c = text[start]; c == 't' || c == 'f' || c == 'n') return Error(literalError(text, start));
    return Error("invalid character " + quoteChar(text[offset]) + offsetText(offset));
  }
  return Error(ec.message() + offsetText(offset));
}

std::string fieldName(std::string_view typeName, std::string_view key) {
  std::string name(typeName);
  name += '.';
  name += key;
  return name;
}

Status decodeInteger(const JsonValue& value, int64_t* target, std::string_view typeName, std::string_view key) {
  const std::string& literal = value.text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size()) {
    return fail(jsonTypeError(value, typeName, key, "int64", true));
  }
  *target = n;
  return {};
}

Status decodeField(const JsonFields::Field& field, const JsonValue& value, std::string_view typeName) {
  using Kind = JsonValue::Kind;
  return std::visit(
      [&](auto& target) -> Status {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string*>) {
          if (value.kind != Kind::string) return fail(jsonTypeError(value, typeName, field.key, "string"));
          *target = value.text;
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (value.kind != Kind::boolean) return fail(jsonTypeError(value, typeName, field.key, "bool"));
          *target = value.boolean;
        } else if constexpr (std::is_same_v<T, int64_t*>) {
          if (value.kind != Kind::number) return fail(jsonTypeError(value, typeName, field.key, "int64"));
          return decodeInteger(value, target, typeName, field.key);
        } else {
          return target(value);
        }
        return {};
      },
      field.target);
}

}  // namespace

std::string_view jsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::null:
      return "null";
    case JsonValue::Kind::boolean:
      return "bool";
    case JsonValue::Kind::number:
      return "number";
    case JsonValue::Kind::string:
      return "string";
    case JsonValue::Kind::array:
      return "array";
    case JsonValue::Kind::object:
      return "object";
  }
  return "value";
}

Error jsonTypeError(const JsonValue& value, std::string_view typeName, std::string_view key, std::string_view want,
                    bool showNumber) {
  std::string message = "json: cannot unmarshal ";
  message += jsonKindName(value.kind);
  if (showNumber && value.kind == JsonValue::Kind::number) message += " " + value.text;
  message += " into field " + fieldName(typeName, key) + " of type ";
  message += want;
  return Error(std::move(message));
}

JsonFields& JsonFields::text(std::string key, std::string* target) {
  fields_.push_back({std::move(key), target});
  return *this;
}

JsonFields& JsonFields::boolean(std::string key, bool* target) {
  fields_.push_back({std::move(key), target});
  return *this;
}

JsonFields& JsonFields::integer(std::string key, int64_t* target) {
  fields_.push_back({std::move(key), target});
  return *this;
}

JsonFields& JsonFields::raw(std::string key, Hook hook) {
  fields_.push_back({std::move(key), std::move(hook)});
  return *this;
}

const JsonFields::Field* JsonFields::find(std::string_view key) const {
  for (const Field& field : fields_) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields_) {
    if (equalFoldAscii(field.key, key)) return &field;
  }
  return nullptr;
}

Result<JsonValue> parseJson(std::string_view text) {
  ParseStep step = parseOne(text, false);
  if (!step.done) return fail(syntaxError(text, step, 0, "unexpected end of JSON input"));
  if (step.consumed < text.size()) {
    return fail("invalid character " + quoteChar(text[step.consumed]) + " after top-level value" +
                offsetText(step.consumed));
  }
  return std::move(step.value);
}

Status decodeJsonObject(const JsonValue& value, const JsonFields& fields, const JsonDecodeOptions& options) {
  if (value.kind == JsonValue::Kind::null) return {};
  if (value.kind != JsonValue::Kind::object) {
    return fail("json: cannot unmarshal " + std::string(jsonKindName(value.kind)) + " into value of type " +
                std::string(options.typeName));
  }
  for (const JsonMember& member : value.members) {
    const JsonFields::Field* field = fields.find(member.key);
    if (field == nullptr) {
      if (options.disallowUnknownFields) return fail("json: unknown field " + quote(member.key));
      continue;
    }
    if (member.value.kind == JsonValue::Kind::null) continue;
    if (auto status = decodeField(*field, member.value, options.typeName); !status) return status;
  }
  return {};
}

Status decodeJson(std::string_view text, const JsonFields& fields, const JsonDecodeOptions& options) {
  auto value = parseJson(text);
  if (!value) return fail(value.error());
  return decodeJsonObject(*value, fields, options);
}

Status decodeJsonBody(std::string_view body, bool truncated, const JsonFields& fields, std::string_view typeName) {
  // Reaching the end of what we hold means end of input for a complete body, but for a
  // truncated one it means the reader would have had to go past the limit.
  auto tooLarge = [] { return fail("http: request body too large"); };
  ParseStep first = parseOne(body, truncated);
  if (first.error || first.outOfMemory) return fail(syntaxError(body, first, 0, "unexpected EOF"));
  if (!first.done) return tooLarge();
  if (auto status = decodeJsonObject(first.value, fields, {typeName, true}); !status) return status;

  size_t at = first.consumed;
  while (at < body.size() && isJsonSpace(body[at])) ++at;
  if (at == body.size()) return truncated ? tooLarge() : Status{};
  ParseStep second = parseOne(body.substr(at), truncated);
  if (second.error || second.outOfMemory) return fail(syntaxError(body, second, at, "unexpected EOF"));
  if (!second.done) return tooLarge();
  return fail("multiple values are not allowed");
}

}  // namespace ostrel::base
