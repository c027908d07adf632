// The runner on Windows: CreateProcessW with a hidden window and a command line quoted
// by the standard rule, standard output and error on two overlapped pipes read by this
// thread alone, and the program in a job object so that killing it at the deadline
// ends whatever it started too.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "actions/runner.h"
#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "base/windows_command_line.h"

namespace ostrel::actions {
namespace {

using Clock = base::Context::Clock;

using Handle = base::UniqueHandle;

std::wstring environmentVariable(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool endsWithFolded(std::wstring_view text, std::wstring_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](wchar_t a, wchar_t b) { return (a >= L'A' && a <= L'Z' ? a - L'A' + L'a' : a) == b; });
}

// Only programs proper, .exe and .com: a batch file would be run by cmd.exe, which
// reads its arguments again the way a shell does.
std::optional<std::wstring> programAt(const std::wstring& base) {
  if (endsWithFolded(base, L".exe") || endsWithFolded(base, L".com")) {
    if (isFile(base)) return base;
    return std::nullopt;
  }
  for (const wchar_t* extension : {L".com", L".exe"}) {
    std::wstring candidate = base + extension;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// The search along PATH, without the current directory that CreateProcessW would try
// first: a program planted in whatever folder the engine runs from is not run.
std::optional<std::wstring> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::wstring wide = base::wideFromUtf8(name);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return programAt(wide);
  std::wstring path = environmentVariable(L"PATH");
  std::wstring_view rest = path;
  while (!rest.empty()) {
    size_t semicolon = rest.find(L';');
    std::wstring_view dir = rest.substr(0, semicolon);
    rest = semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::wstring candidate(dir);
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    if (auto found = programAt(candidate + wide)) return found;
  }
  return std::nullopt;
}

std::atomic<unsigned> pipeSerial{0};

// An anonymous pipe cannot be read with a time-out; a named pipe opened for
// overlapped reading can, and lets one thread wait on both pipes, the process and the
// cancellation at once. The child's end is inheritable, ours is not.
bool makePipe(Handle& readEnd, Handle& writeEnd) {
  wchar_t name[128];
  swprintf(name, 128, L"\\\\.\\pipe\\ostrel-runner-%lu-%u-%llu", GetCurrentProcessId(), ++pipeSerial,
           static_cast<unsigned long long>(GetTickCount64()));
  readEnd = Handle(CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                    65536, 0, nullptr));
  if (!readEnd) return false;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  writeEnd = Handle(CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(writeEnd);
}

// One pipe read with overlapped I/O; a read is always outstanding while it is open.
class PipeReader {
 public:
  PipeReader(Handle pipe, std::string& sink)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), sink_(sink) {
    open_ = event_ && pipe_;
  }
  ~PipeReader() { stop(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Starts reads until one has to wait or the pipe has ended.
  void start() {
    while (open_ && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      DWORD n = 0;
      if (ReadFile(pipe_.get(), buffer_, sizeof buffer_, &n, &overlapped_)) {
        sink_.append(buffer_, n);
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        open_ = false;  // broken pipe: every writer has closed its end
      }
    }
  }

  // The read's event was signalled: take its bytes and start the next read.
  void complete() {
    DWORD n = 0;
    bool ok = GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
    pending_ = false;
    if (ok) {
      sink_.append(buffer_, n);
      start();
    } else {
      open_ = false;
    }
  }

  // Ends the outstanding read; the buffer and the event must not go while the system
  // may still write to them.
  void stop() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      if (GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE)) sink_.append(buffer_, n);
      pending_ = false;
    }
    open_ = false;
  }

 private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  char buffer_[65536];
  std::string& sink_;
  bool open_ = false;
  bool pending_ = false;
};

DWORD waitTimeout(const base::Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<DWORD>(left);
}

// The attribute list that limits inheritance to the three handles of this child, so
// that a child started at the same time by another request cannot hold our pipes open.
class InheritList {
 public:
  explicit InheritList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr,
                                  nullptr)) {
      list_ = list;
    }
  }
  ~InheritList() {
    if (initialised_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

CommandOutput runCommand(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandOutput result;
  // The command line would end at the NUL and the child read something else.
  auto holdsNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (holdsNul(name) || std::any_of(args.begin(), args.end(), holdsNul)) {
    result.error = base::Error("exec: \"" + name + "\": an argument holds a NUL byte");
    return result;
  }
  auto path = lookPath(name);
  if (!path) {
    result.error = base::Error("exec: \"" + name + "\": executable file not found in %PATH%");
    return result;
  }
  if (ctx.done()) {
    result.error = ctx.err();
    return result;
  }
  auto startError = [&](DWORD code) {
    result.error = base::Error("fork/exec " + base::utf8FromWide(*path) + ": " + base::systemMessage(code));
    return result;
  };

  Handle outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return startError(GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input) return startError(GetLastError());

  HANDLE inherited[3] = {input.get(), outWrite.get(), errWrite.get()};
  InheritList inheritList(inherited, 3);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = outWrite.get();
  startup.StartupInfo.hStdError = errWrite.get();
  startup.lpAttributeList = inheritList.get();

  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = base::wideFromUtf8(base::joinWindowsCommandLine(argv));
  // Suspended until it is in the job, so nothing it starts can escape the job.
  // Without the list every inheritable handle of the engine would go to the child, its
  // sockets among them: better not to run at all.
  if (startup.lpAttributeList == nullptr) return startError(GetLastError());
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return startError(GetLastError());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  outWrite.reset();
  errWrite.reset();
  input.reset();

  // Killing the job ends the program and its descendants; closing our handle on it
  // (on every way out of this function) ends whatever is left.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job.get(), process.get())) {
      job.reset();
    }
  }
  ResumeThread(thread.get());
  thread.reset();

  auto cancelled = std::make_shared<Handle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto registration = ctx.onCancel([cancelled] {
    if (*cancelled) SetEvent(cancelled->get());
  });

  PipeReader out(std::move(outRead), result.stdoutText);
  PipeReader err(std::move(errRead), result.stderrText);
  out.start();
  err.start();
  bool exited = false;
  bool killed = false;
  auto killNow = [&] {
    if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    killed = true;
  };
  // Until the program has ended and every holder of the pipes has closed them.
  while (!exited || out.open() || err.open()) {
    if (ctx.done()) {
      killNow();
      break;
    }
    HANDLE waits[4];
    DWORD count = 0;
    if (*cancelled) waits[count++] = cancelled->get();
    if (!exited) waits[count++] = process.get();
    if (out.pending()) waits[count++] = out.event();
    if (err.pending()) waits[count++] = err.event();
    if (count == 0) break;
    DWORD woken = WaitForMultipleObjects(count, waits, FALSE, waitTimeout(ctx));
    if (woken == WAIT_TIMEOUT) continue;  // the loop head sees the deadline
    if (woken == WAIT_FAILED || woken >= WAIT_OBJECT_0 + count) {
      killNow();
      break;
    }
    HANDLE which = waits[woken - WAIT_OBJECT_0];
    if (which == process.get()) {
      exited = true;
    } else if (which == out.event()) {
      out.complete();
    } else if (which == err.event()) {
      err.complete();
    }
  }
  if (killed) WaitForSingleObject(process.get(), 5000);
  out.stop();
  err.stop();

  if (killed) {
    result.error = killedError(ctx);
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    result.error = base::Error("wait: " + base::systemMessage(GetLastError()));
  } else if (code != 0) {
    result.error = exitStatusError(code);
  }
  return result;
}

}  // namespace ostrel::actions
