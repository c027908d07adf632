#pragma once
// The Windows program's own small window while it has no web view: the engine's state
// and three commands (open the dashboard, restart the engine, quit). The program's
// first supervision runs behind it, so the window shows at once; a failure is told in
// a message box. Linux has the whole dashboard in its window instead (shell.h).

#include <memory>

#include "desktop/launcher.h"

namespace ostrel::desktop {

// Opens the window, starts the engine and the dashboard, and returns the exit status
// once the user quits.
int runStatusWindow(std::shared_ptr<DashboardLauncher> launcher);

// Shows a message box with the error, for failures before the window exists.
void showStartError(const std::string& message);

}  // namespace ostrel::desktop
