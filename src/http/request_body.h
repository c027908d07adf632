#pragma once
// The strict reading of an action's request body: at most 64 KiB, exactly one JSON
// object, keys the record lacks refused. Failures read "invalid JSON body: <reason>".

#include <string_view>

#include "base/error.h"
#include "base/json_decode.h"
#include "http/http_types.h"

namespace ostrel::http {

base::Status decodeJsonBody(const Request& req, const base::JsonFields& fields, std::string_view typeName);

}  // namespace ostrel::http
