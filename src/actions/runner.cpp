/*
 * Keeps the deadline of every command in one process-wide atomic, which ScopedCommandTimeout swaps
 * and later restores, and builds the two error texts the platform runners share.
 */
#include "actions/runner.h"

#include <atomic>

namespace ostrel::actions {
namespace {

constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(15);
std::atomic<int64_t> timeoutMs{kCommandTimeout.count()};

}  // namespace

std::chrono::milliseconds commandTimeout() { return std::chrono::milliseconds(timeoutMs.load()); }

ScopedCommandTimeout::ScopedCommandTimeout(std::chrono::milliseconds timeout)
    : previous_(timeoutMs.exchange(timeout.count())) {}

ScopedCommandTimeout::~ScopedCommandTimeout() { timeoutMs.store(previous_.count()); }

base::Error exitStatusError(uint64_t code) { return base::Error("exit status " + std::to_string(code)); }

// Without a context error the reason is cancellation, giving "killed: context canceled", and the
// reason stays wrapped inside the error.
base::Error killedError(const base::Context& ctx) {
  auto reason = ctx.err().value_or(base::errCanceled());
  return base::Error::wrap("killed: " + reason.message(), reason);
}

}  // namespace ostrel::actions
