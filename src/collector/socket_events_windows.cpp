// Windows stays on polling for now: an ETW source (docs/ARCHITECTURE.md) would go here.

#include "collector/socket_events.h"

namespace ostrel::collector {

base::Result<std::unique_ptr<SocketEventSource>> startSocketEvents() {
  return base::fail("kernel socket events are not available on Windows yet");
}

base::Result<std::unique_ptr<SocketEventSource>> startDestroyNotices() {
  return base::fail("the kernel's notices of destroyed sockets are a Linux feature");
}

}  // namespace ostrel::collector
