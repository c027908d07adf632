/*
 * Supplies the Linux wording for messages shown to people about the installed service. It names
 * the systemd unit ostrel.service and the account root, and a repair sends the user to run
 * ostrel-service service install as root.
 */
#include "winservice/wording.h"

namespace ostrel::winservice {

// The unit that `ostrel-service service install` writes runs the engine as root.
const ServiceWording& serviceWording() {
  // A function-local static, built on the first call; every later call returns the same table.
  static const ServiceWording kWording{
      .notInstalled = "Ostrel service (systemd unit ostrel.service) is not installed",
      .account = "root",
      .accountNotInspected =
          "Engine is healthy, but the account of its Ostrel service (systemd unit ostrel.service) could not be "
          "inspected.",
      .inspectionUnavailable =
          "Ostrel service (systemd unit ostrel.service) inspection is unavailable; using the "
          "development engine without elevation.",
      .repairNeedsService =
          "Ostrel is not installed as a privileged service (systemd unit ostrel.service). Repair "
          "requires installing it as root: ostrel-service service install.",
  };
  return kWording;
}

}  // namespace ostrel::winservice
