#pragma once
// Errors are values: a message, optionally the error it wraps, and an identity that
// lets a few well-known errors be recognised wherever they travel.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose message already includes the cause's text ("read config: ...")
  // and which keeps the cause, so is() sees through the wrapping.
  static Error wrap(std::string message, Error cause);

  // An error with an identity of its own; copies share it and is() finds it.
  static Error sentinel(std::string message);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error, or any error it wraps, is a copy of target (by identity
  // for sentinels, by message for ordinary errors).
  bool is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// "context: cause" with the cause kept, the %w of the error conventions.
inline std::unexpected<Error> failWrapped(const std::string& context, Error cause) {
  std::string message = context + ": " + cause.message();
  return std::unexpected<Error>(Error::wrap(std::move(message), std::move(cause)));
}

}  // namespace ostrel::base
