/*
 * Builds wrapped and sentinel errors, and matches an error against a target by walking its chain
 * of causes.
 */
#include "base/error.h"

namespace ostrel::base {

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // A sentinel target matches only the same identity pointer; an ordinary target matches by
    // message, and only errors without identity.
    if (target.identity_) {
      if (e->identity_ == target.identity_) return true;
    } else if (!e->identity_ && e->message_ == target.message_) {
      return true;
    }
  }
  return false;
}

}  // namespace ostrel::base
