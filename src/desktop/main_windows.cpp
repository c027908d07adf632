// Ostrel for Windows, until its window can host the dashboard itself: it finds or
// starts the engine, opens the engine's own dashboard in the user's browser and keeps a
// small window with the engine's state. A second start only opens the dashboard again.

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <cstdlib>
#include <memory>

#include "desktop/browser.h"
#include "desktop/launcher.h"
#include "desktop/single_instance.h"
#include "desktop/status_window.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace ostrel::desktop;
  // The shell's browser start may use COM on the calling thread.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  auto baseUrl = engineBaseUrlFrom(std::getenv("OSTREL_DESKTOP_ENGINE"));
  if (!baseUrl) {
    showStartError(baseUrl.error().message());
    return 2;
  }
  auto launcher = std::make_shared<DashboardLauncher>(newServiceProxy(*baseUrl), openInBrowser);

  // An error here (the lock cannot be told) lets this start go on as the first.
  auto lock = claimSingleInstance("Ostrel.Desktop-" + launcher->proxy().engineAddress());
  if (lock && *lock == nullptr) {
    if (auto opened = launcher->openDashboard(); !opened) {
      showStartError(opened.error().message());
      return 1;
    }
    return 0;
  }
  return runStatusWindow(launcher);
}
