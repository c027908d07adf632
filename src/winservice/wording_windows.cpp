/*
 * Supplies the Windows wording for the same messages: the Windows service, the LocalSystem
 * account, and an Administrator MSI repair or reinstall, from one static table built on the first
 * call.
 */
#include "winservice/wording.h"

namespace ostrel::winservice {

const ServiceWording& serviceWording() {
  static const ServiceWording kWording{
      .notInstalled = "Ostrel Windows service is not installed",
      .account = "LocalSystem",
      .accountNotInspected = "Engine is healthy, but its Windows service account could not be inspected.",
      .inspectionUnavailable =
          "Windows service inspection is unavailable; using the development engine without elevation.",
      .repairNeedsService =
          "Ostrel is not installed as a privileged Windows service. Repair requires an "
          "Administrator MSI repair or reinstall.",
  };
  return kWording;
}

}  // namespace ostrel::winservice
