// systemd starts the service as an ordinary process and stops it with SIGTERM, which
// the console engine answers already: so every start runs the console engine, and
// there is no dispatcher to connect to.

#include "winservice_host/dispatcher.h"

namespace ostrel::winservice {

base::Result<bool> tokenIsInteractive() { return true; }

base::Status runDispatcher(const Handler&) {
  return base::fail("cannot run as a Windows service: this system has no Windows Service Control Manager");
}

}  // namespace ostrel::winservice
