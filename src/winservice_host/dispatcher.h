#pragma once
// The platform's side of running as a service: the process token's verdict and the
// service dispatcher.

#include "base/error.h"
#include "winservice_host/runtime.h"

namespace ostrel::winservice {

// Walks the process token's groups: the interactive logon group (S-1-5-4) met first
// means interactive, unless the process's parent is services.exe (as under Wine, whose
// tokens all hold that group); the service logon group (S-1-5-6) met first, or
// neither, means not interactive.
base::Result<bool> tokenIsInteractive();

// Connects to the service manager as the service "Ostrel" and runs h.execute when the
// manager starts it; returns once the service has stopped. Fails with the system's
// error when the process was not started by the service manager.
base::Status runDispatcher(const Handler& h);

}  // namespace ostrel::winservice
