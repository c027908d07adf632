#pragma once
// What messages meant for people call the installed service and its account on this
// system: the Windows service and LocalSystem on Windows, the systemd unit and root on
// Linux. Values that programs compare (the desktop status's mode "windows-service",
// say) are the same everywhere and never come from here.

namespace ostrel::winservice {

struct ServiceWording {
  const char* notInstalled;           // the message of errServiceNotInstalled
  const char* account;                // the account an installed service runs as
  const char* accountNotInspected;    // an engine answers, but its service could not be inspected
  const char* inspectionUnavailable;  // no engine and no inspection: the development engine starts
  const char* repairNeedsService;     // a repair asked for where no service is installed
};

const ServiceWording& serviceWording();

}  // namespace ostrel::winservice
