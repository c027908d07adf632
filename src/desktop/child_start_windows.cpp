#include <windows.h>

#include <vector>

#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "base/windows_command_line.h"
#include "desktop/child_start.h"

namespace ostrel::desktop {

namespace {

// The process handle names the process itself for as long as it is held, so ending it
// can never hit a later process that happens to get the same number.
class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(DWORD pid, base::UniqueHandle process) : pid_(pid), process_(std::move(process)) {}
  int64_t id() const override { return pid_; }

  base::Status terminate() override {
    if (!TerminateProcess(process_.get(), 1)) {
      DWORD err = GetLastError();
      // An ended process refuses to be terminated (access denied); that counts as ended.
      if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0)
        return base::fail("terminate process " + std::to_string(pid_) + ": " + base::systemMessage(err));
      return {};
    }
    // Until the process is gone it may still hold the engine's port.
    WaitForSingleObject(process_.get(), 3000);
    return {};
  }

 private:
  DWORD pid_;
  base::UniqueHandle process_;
};

base::UniqueHandle openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return base::UniqueHandle(
      CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
}

// The attribute list that limits inheritance to the given handles, whatever else this
// program has open.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      error_ = GetLastError();
  }
  ~InheritList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialised_ = false;
  DWORD error_ = 0;
};

}  // namespace

std::string_view engineProgramName() { return "ostrel-service.exe"; }

base::Result<std::shared_ptr<ChildProcess>> startDetachedProcess(const std::string& program,
                                                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring application = base::wideFromUtf8(program);
  std::wstring commandLine = base::wideFromUtf8(base::joinWindowsCommandLine(argv));

  base::UniqueHandle input = openNullDevice(GENERIC_READ);
  base::UniqueHandle output = openNullDevice(GENERIC_WRITE);
  if (!input || !output) return base::fail("open NUL: " + base::systemMessage(GetLastError()));
  InheritList inherit({input.get(), output.get()});
  if (inherit.error() != 0) return base::fail("start " + program + ": " + base::systemMessage(inherit.error()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = inherit.get();

  // A console of its own that is never shown, and its own process group, so that a
  // Ctrl+C meant for whoever started this program does not reach the engine. Outside
  // any job this program runs in where the job allows it, so that the engine outlives
  // this program even when whoever started it ends the whole job.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION started{};
  BOOL ok = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup.StartupInfo, &started);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &started);
  if (!ok) return base::fail("start " + program + ": " + base::systemMessage(GetLastError()));
  CloseHandle(started.hThread);
  return std::shared_ptr<ChildProcess>(
      std::make_shared<WindowsChild>(started.dwProcessId, base::UniqueHandle(started.hProcess)));
}

}  // namespace ostrel::desktop
