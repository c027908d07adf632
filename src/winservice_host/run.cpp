/*
 * Chooses between the console engine and the service dispatcher. A check stored by
 * setInteractiveCheck decides, or the token's groups when none is set.
 */
#include <mutex>

#include "winservice_host/dispatcher.h"
#include "winservice_host/runtime.h"

namespace ostrel::winservice {

namespace {

std::mutex gCheckMu;
InteractiveCheck gCheck;

}  // namespace

void setInteractiveCheck(InteractiveCheck check) {
  std::lock_guard lock(gCheckMu);
  gCheck = std::move(check);
}

base::Result<int> run(const ServeFn& serve, const server::Config& config) {
  InteractiveCheck check;
  {
    std::lock_guard lock(gCheckMu);
    // Copied under the lock and called outside it, so a concurrent setter never swaps it mid-call.
    check = gCheck;
  }
  auto interactive = check ? check() : tokenIsInteractive();
  if (!interactive) return base::fail(interactive.error());
  if (*interactive) return serve(config);

  Handler h{.config = config};
  if (auto dispatched = runDispatcher(h); !dispatched) return base::fail(dispatched.error());
  return 0;
}

}  // namespace ostrel::winservice
