#pragma once
// One desktop program per user session and engine address: the first start holds a
// named lock for its whole life; a later start sees it held and only shows the
// dashboard again.

#include <memory>
#include <string>

#include "base/error.h"

namespace ostrel::desktop {

// Held until destroyed (or the process ends, however it ends).
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// The lock named name (letters, digits, '.', '-', '_' and ':' only); nullptr when
// another process of this user holds it; an error when it cannot be told.
base::Result<std::unique_ptr<InstanceLock>> claimSingleInstance(const std::string& name);

}  // namespace ostrel::desktop
