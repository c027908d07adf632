/*
 * Moves the handle from another OpenedProcess, closing this one's first and leaving the source
 * invalid, so each handle closes once.
 */
#include "server/terminate.h"

namespace ostrel::server {

OpenedProcess& OpenedProcess::operator=(OpenedProcess&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    valid_ = other.valid_;
    other.valid_ = false;
  }
  return *this;
}

}  // namespace ostrel::server
