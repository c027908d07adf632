#pragma once
// A notice on the desktop through the session bus's notification service
// (org.freedesktop.Notifications). Linux only: the Windows program has no proxy that
// relays the page's events.

#include "base/error.h"
#include "desktop/listener_alerts.h"

namespace ostrel::desktop {

// Sends the notice, waiting at most two seconds for the service's answer. Fails, with
// the bus's own words, when there is no session bus or no service answers on it.
base::Status sendDesktopNotice(const ListenerAlert& alert);

}  // namespace ostrel::desktop
