// Termination on Windows: a handle opened with query rights only, duplicated with the
// right to terminate for the one call that needs it.

#include <windows.h>

#include <limits>

#include "base/system_message.h"
#include "base/unique_handle.h"
#include "server/terminate.h"

namespace ostrel::server {
namespace {

base::Error systemError(const char* call, DWORD code) {
  return base::Error(std::string(call) + ": " + base::systemMessage(code));
}

}  // namespace

base::Result<OpenedProcess> OpenedProcess::open(int64_t pid) {
  // A process identifier is a DWORD; a larger number must not be cut down to one.
  if (pid < 0 || pid > std::numeric_limits<DWORD>::max()) {
    return base::fail(systemError("OpenProcess", ERROR_INVALID_PARAMETER));
  }
  HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE | STANDARD_RIGHTS_READ, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return base::fail(systemError("OpenProcess", GetLastError()));
  return OpenedProcess(reinterpret_cast<intptr_t>(process));
}

base::Status OpenedProcess::terminate() {
  if (!valid_) return base::fail(systemError("DuplicateHandle", ERROR_INVALID_HANDLE));
  HANDLE self = GetCurrentProcess();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(handle_), self, &duplicate, PROCESS_TERMINATE, FALSE, 0)) {
    return base::fail(systemError("DuplicateHandle", GetLastError()));
  }
  base::UniqueHandle terminator(duplicate);
  BOOL ended = TerminateProcess(terminator.get(), 1);
  DWORD code = GetLastError();
  if (!ended) return base::fail(systemError("TerminateProcess", code));
  return {};
}

void OpenedProcess::close() {
  if (valid_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  valid_ = false;
}

int64_t currentProcessId() { return GetCurrentProcessId(); }

}  // namespace ostrel::server
