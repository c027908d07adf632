/*
 * Adapts the base JSON body decoder to a Request, prefixing any failure with "invalid JSON body".
 */
#include "http/request_body.h"

namespace ostrel::http {

base::Status decodeJsonBody(const Request& req, const base::JsonFields& fields, std::string_view typeName) {
  auto decoded = base::decodeJsonBody(req.body, req.bodyTooLarge, fields, typeName);
  if (!decoded) return base::failWrapped("invalid JSON body", decoded.error());
  return {};
}

}  // namespace ostrel::http
