#include <windows.h>

#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "desktop/single_instance.h"

namespace ostrel::desktop {

namespace {

// A named mutex lives as long as a handle to it is open; the system closes ours when
// the process ends, however it ends.
class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}

 private:
  base::UniqueHandle mutex_;
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> claimSingleInstance(const std::string& name) {
  // "Local\" is the user's logon session, so another user's program is no obstacle.
  std::wstring full = base::wideFromUtf8("Local\\" + name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, full.c_str());
  DWORD err = GetLastError();
  if (mutex != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::unique_ptr<InstanceLock>();
  }
  // A mutex of that name that we may not open exists all the same.
  if (mutex == nullptr && err == ERROR_ACCESS_DENIED) return std::unique_ptr<InstanceLock>();
  if (mutex == nullptr) return base::fail("create " + name + ": " + base::systemMessage(err));
  return std::unique_ptr<InstanceLock>(std::make_unique<MutexLock>(mutex));
}

}  // namespace ostrel::desktop
