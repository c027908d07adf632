// The process token and the service dispatcher of the Service Control Manager.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "winservice/scm.h"
#include "winservice/service.h"
#include "winservice_host/dispatcher.h"

namespace ostrel::winservice {

namespace {

std::unexpected<base::Error> lastError() { return base::fail(base::systemMessage(GetLastError())); }

// Releases what a Win32 call handed out, on every path out of the scope.
template <class F>
class Release {
 public:
  explicit Release(F f) : f_(std::move(f)) {}
  ~Release() { f_(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  F f_;
};

// Whether this process's parent is the service manager's own program, services.exe.
// Any failure to tell is a no.
bool parentIsServiceManager() {
  base::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (parent == 0) return false;
  base::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!process.valid()) return false;
  wchar_t path[MAX_PATH];
  DWORD length = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &length)) return false;
  std::wstring_view image(path, length);
  const size_t slash = image.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) image.remove_prefix(slash + 1);
  return CompareStringOrdinal(image.data(), static_cast<int>(image.size()), L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

base::Result<bool> tokenIsInteractive() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive)) {
    return lastError();
  }
  Release freeInteractive([&] { FreeSid(interactive); });
  PSID service = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    return lastError();
  }
  Release freeService([&] { FreeSid(service); });

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return lastError();
  base::UniqueHandle tokenOwner(token);
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenGroups, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return lastError();
  }
  // DWORD-aligned storage: the groups hold pointers into the same buffer.
  std::vector<DWORD_PTR> buffer(size / sizeof(DWORD_PTR) + 1);
  if (!GetTokenInformation(token, TokenGroups, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD_PTR)),
                           &size)) {
    return lastError();
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID sid = groups->Groups[i].Sid;
    // Wine puts the interactive group into every token, a service's too: a process
    // that the service manager started is its service whatever the token says.
    if (EqualSid(sid, interactive)) return !parentIsServiceManager();
    if (EqualSid(sid, service)) return false;
  }
  return false;
}

namespace {

// The one service of this process while the dispatcher runs it. The control handler
// may be called on the dispatcher's thread at any time after registration, so it lives
// as long as the process.
struct Session {
  const Handler* serviceHandler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Channel<ChangeRequest> requests;
  std::mutex mu;
  ServiceStatus last;
};
Session gSession;

void report(const ServiceStatus& status) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = status.state;
  s.dwControlsAccepted = status.accepts;
  s.dwWin32ExitCode = status.win32ExitCode;
  s.dwServiceSpecificExitCode = status.serviceExitCode;
  s.dwCheckPoint = status.checkPoint;
  s.dwWaitHint = status.waitHint;
  {
    std::lock_guard lock(gSession.mu);
    gSession.last = status;
  }
  SetServiceStatus(gSession.statusHandle, &s);
}

DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID /*context*/) {
  ChangeRequest request;
  request.control = control;
  {
    std::lock_guard lock(gSession.mu);
    request.current = gSession.last;
  }
  gSession.requests.push(request);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(base::utf8FromWide(argv[i]));

  gSession.statusHandle =
      RegisterServiceCtrlHandlerExW(base::wideFromUtf8(kServiceName).c_str(), controlHandler, nullptr);
  if (gSession.statusHandle == nullptr) return;

  // The status reports go out from a thread of their own, in the order execute made them.
  Channel<ServiceStatus> changes;
  std::thread reporter([&changes] {
    const base::Context never;
    ServiceStatus status;
    while (changes.pop(status, never) == Channel<ServiceStatus>::Wait::item) report(status);
  });
  const ExitCode exit = gSession.serviceHandler->execute(args, gSession.requests, changes);
  changes.close();
  reporter.join();

  ServiceStatus last;
  {
    std::lock_guard lock(gSession.mu);
    last = gSession.last;
  }
  // A body that returned without saying so (its request queue closed) is stopped now,
  // with the exit code it returned.
  if (last.state != kStateStopped) {
    ServiceStatus stopped{.state = kStateStopped};
    if (exit.serviceSpecific) {
      stopped.win32ExitCode = kErrorServiceSpecific;
      stopped.serviceExitCode = exit.code;
    } else {
      stopped.win32ExitCode = exit.code;
    }
    report(stopped);
  }
}

}  // namespace

base::Status runDispatcher(const Handler& h) {
  gSession.serviceHandler = &h;
  std::wstring name = base::wideFromUtf8(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return lastError();
  return {};
}

}  // namespace ostrel::winservice
