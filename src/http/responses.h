#pragma once
// The engine's answer forms: JSON (compact, one newline, never cached) and plain text.

#include <functional>
#include <string>

#include "base/json_writer.h"
#include "http/http_types.h"

namespace ostrel::http {

// Status, JSON headers and the value written by `write`. A value that cannot be encoded
// leaves the body empty and is logged as "encode response failed: %v".
void writeHttpJsonStatus(Response& resp, int status, const std::function<void(base::JsonWriter&)>& write);
inline void writeHttpJson(Response& resp, const std::function<void(base::JsonWriter&)>& write) {
  writeHttpJsonStatus(resp, 200, write);
}
// {"error": message}
void writeJsonError(Response& resp, int status, const std::string& message);
// The message and a newline as text/plain, with nosniff.
void writePlainError(Response& resp, int status, const std::string& message);

}  // namespace ostrel::http
