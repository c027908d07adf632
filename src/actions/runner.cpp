#include "actions/runner.h"

#include <atomic>

namespace ostrel::actions {
namespace {

constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(15);
std::atomic<int64_t> timeoutMS{kCommandTimeout.count()};

}  // namespace

std::chrono::milliseconds commandTimeout() { return std::chrono::milliseconds(timeoutMS.load()); }

ScopedCommandTimeout::ScopedCommandTimeout(std::chrono::milliseconds timeout)
    : previous_(timeoutMS.exchange(timeout.count())) {}

ScopedCommandTimeout::~ScopedCommandTimeout() { timeoutMS.store(previous_.count()); }

base::Error exitStatusError(uint64_t code) { return base::Error("exit status " + std::to_string(code)); }

base::Error killedError(const base::Context& ctx) {
  auto reason = ctx.err().value_or(base::errCanceled());
  return base::Error::wrap("killed: " + reason.message(), reason);
}

}  // namespace ostrel::actions
