// ostrel-service with the interactive check answered "not interactive", so that
// `service run` started by Wine's service manager takes the service dispatcher path,
// plus three read-outs of the service manager for the checks that drive it:
//
//   ostrel-test-service scm-config       the stored entry of the service "Ostrel"
//   ostrel-test-service scm-interrogate  the state the service reports when asked
//   ostrel-test-service scm-exit-codes   "<win32 exit code> <service-specific exit code>"
//
// Everything else is the console program itself.

#include <windows.h>

#include <iostream>
#include <vector>

#include "base/system_message.h"
#include "base/utf16.h"
#include "cli/commands.h"
#include "winservice/service.h"
#include "winservice_host/runtime.h"

namespace {

using namespace ostrel;

int fail(const char* what) {
  std::cerr << what << ": " << base::systemMessage(GetLastError()) << "\n";
  return 1;
}

// Runs fn with the service opened for `access`; handles released on every path.
template <class F>
int withService(DWORD access, F fn) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return fail("OpenSCManagerW");
  SC_HANDLE service = OpenServiceW(manager, L"Ostrel", access);
  if (service == nullptr) {
    int status = fail("OpenServiceW");
    CloseServiceHandle(manager);
    return status;
  }
  int status = fn(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return status;
}

std::string text(const wchar_t* s) { return s == nullptr ? std::string() : base::utf8FromWide(s); }

int printConfig(SC_HANDLE service) {
  DWORD size = 0;
  QueryServiceConfigW(service, nullptr, 0, &size);
  std::vector<DWORD_PTR> buffer(size / sizeof(DWORD_PTR) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size() * sizeof(DWORD_PTR)), &size)) {
    return fail("QueryServiceConfigW");
  }
  std::cout << "command line: " << text(config->lpBinaryPathName) << "\n"
            << "display name: " << text(config->lpDisplayName) << "\n"
            << "service type: " << config->dwServiceType << "\n"
            << "start type: " << config->dwStartType << "\n"
            << "error control: " << config->dwErrorControl << "\n"
            << "account: " << text(config->lpServiceStartName) << "\n";

  size = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &size);
  std::vector<DWORD_PTR> described(size / sizeof(DWORD_PTR) + 1);
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data());
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(described.data()),
                            static_cast<DWORD>(described.size() * sizeof(DWORD_PTR)), &size)) {
    return fail("QueryServiceConfig2W");
  }
  std::cout << "description: " << text(description->lpDescription) << "\n";
  return 0;
}

int interrogate(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) return fail("ControlService");
  std::cout << winservice::svcStateName(status.dwCurrentState) << "\n";
  return 0;
}

int exitCodes(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return fail("QueryServiceStatus");
  std::cout << status.dwWin32ExitCode << " " << status.dwServiceSpecificExitCode << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "scm-config") return withService(SERVICE_QUERY_CONFIG, printConfig);
  if (!args.empty() && args[0] == "scm-interrogate") return withService(SERVICE_INTERROGATE, interrogate);
  if (!args.empty() && args[0] == "scm-exit-codes") return withService(SERVICE_QUERY_STATUS, exitCodes);

  winservice::setInteractiveCheck([]() -> base::Result<bool> { return false; });
  int status = cli::runMain(args, {std::cout, std::cerr});
  std::cout.flush();
  return status;
}
