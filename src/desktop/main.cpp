// Ostrel, the desktop program: one window on the embedded dashboard page, whose
// requests the engine proxy forwards to the engine on loopback.

#include <memory>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "desktop/desktop_notice.h"
#include "desktop/embedded_files.h"
#include "desktop/proxy.h"
#include "desktop/shell.h"
#include "desktop/user_data.h"

int main() {
  using namespace ostrel::desktop;
  // Built before the window, without contacting the engine: the page's first request
  // is the first contact.
  std::unique_ptr<ServiceProxy> proxy = newServiceProxy(kEngineBaseUrl);
  // Desktops without a notification service are told once in the log, not per notice.
  proxy->listenerAlerts = std::make_shared<ListenerAlerts>([said = false](const ListenerAlert& alert) mutable {
    if (auto sent = sendDesktopNotice(alert); !sent && !said) {
      said = true;
      ostrel::base::logLine("desktop notifications are off: " + sent.error().message());
    }
  });
  std::string userData = webviewUserDataPath();

  WindowOptions options;
  options.title = "Ostrel";
  options.width = 1180;
  options.height = 760;
  options.background = Colour{244, 247, 251, 1};
  options.files = frontendFiles();
  for (const EmbeddedFile& icon : iconFiles()) options.iconPngs.push_back(icon.data);
  options.handler = [&proxy](ResponseWriter& w, const PageRequest& r) { proxy->serveHttp(w, r); };
  options.userDataFolder = userData;

  if (auto shown = runWindow(options); !shown) {
    ostrel::base::logLine(shown.error().message());
    return 1;
  }
  return 0;
}
