/*
 * The default clock of stop polling, the no-such-service sentinel, and ScopedHandle's move
 * assignment and release.
 */
#include "winservice/scm.h"

#include <thread>

namespace ostrel::winservice {

const base::Error& errNoSuchService() {
  static const base::Error kE = base::Error::sentinel("the service does not exist");
  return kE;
}

ServiceManager::Clock::time_point ServiceManager::now() { return Clock::now(); }
void ServiceManager::sleep(Clock::duration span) { std::this_thread::sleep_for(span); }

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& other) noexcept {
  if (this != &other) {
    reset();
    manager_ = other.manager_;
    handle_ = other.handle_;
    // Zeroing the source keeps its destructor from closing the handle a second time.
    other.handle_ = 0;
  }
  return *this;
}

void ScopedHandle::reset() {
  if (handle_ != 0 && manager_ != nullptr) manager_->close(handle_);
  handle_ = 0;
}

}  // namespace ostrel::winservice
