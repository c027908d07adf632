// Process queries on Windows. The kernel32 functions are looked up by name at first
// use, like the IP Helper calls, so that every system call the collector makes goes
// through one visible, checked place.

#include <windows.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf16.h"
#include "collector/process_queries.h"

namespace ostrel::collector {
namespace {

constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
// STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION | SYNCHRONIZE
constexpr DWORD kProbeAccess = 0x120400;
// The longest path the wide-character calls can return.
constexpr DWORD kImagePathUnits = 32768;

using OpenProcessFn = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD pid);
using QueryImageNameFn = BOOL(WINAPI*)(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE handle);

struct Kernel32 {
  OpenProcessFn openProcess = nullptr;
  QueryImageNameFn queryFullProcessImageName = nullptr;
  CloseHandleFn closeHandle = nullptr;
};

template <class Fn>
Fn lookUp(HMODULE module, const char* name) {
  // Through void(*)() because that cast is allowed to any function type without a
  // -Wcast-function-type warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const Kernel32& kernel32() {
  static const Kernel32 kFunctions = [] {
    Kernel32 k;
    HMODULE module = LoadLibraryW(L"kernel32.dll");
    if (module == nullptr) return k;
    k.openProcess = lookUp<OpenProcessFn>(module, "OpenProcess");
    k.queryFullProcessImageName = lookUp<QueryImageNameFn>(module, "QueryFullProcessImageNameW");
    k.closeHandle = lookUp<CloseHandleFn>(module, "CloseHandle");
    return k;
  }();
  return kFunctions;
}

// A process identifier is a DWORD; anything outside its range names no process and
// must not be truncated into one that exists.
bool validPid(int64_t pid) { return pid >= 0 && pid <= std::numeric_limits<DWORD>::max(); }

HANDLE openWith(DWORD access, int64_t pid) {
  const auto& k = kernel32();
  if (k.openProcess == nullptr || !validPid(pid)) return nullptr;
  return k.openProcess(access, FALSE, static_cast<DWORD>(pid));
}

void closeRaw(HANDLE handle) {
  const auto& k = kernel32();
  if (k.closeHandle != nullptr && handle != nullptr) k.closeHandle(handle);
}

class WindowsProcessQueries final : public ProcessQueries {
 public:
  std::optional<Handle> openLimited(int64_t pid) override {
    HANDLE handle = openWith(kQueryLimitedInformation, pid);
    if (handle == nullptr) return std::nullopt;
    return reinterpret_cast<Handle>(handle);
  }

  std::optional<std::string> imagePath(Handle handle) override {
    const auto& k = kernel32();
    if (k.queryFullProcessImageName == nullptr) return std::nullopt;
    std::vector<wchar_t> buffer(kImagePathUnits);
    DWORD written = kImagePathUnits;
    if (!k.queryFullProcessImageName(reinterpret_cast<HANDLE>(handle), 0, buffer.data(), &written)) {
      return std::nullopt;
    }
    std::wstring_view path(buffer.data(), std::min<DWORD>(written, kImagePathUnits));
    path = path.substr(0, path.find(L'\0'));
    return base::utf8FromWide(path);
  }

  void close(Handle handle) override { closeRaw(reinterpret_cast<HANDLE>(handle)); }

  bool probe(int64_t pid) override {
    HANDLE handle = openWith(kProbeAccess, pid);
    if (handle == nullptr) return false;
    closeRaw(handle);
    return true;
  }
};

}  // namespace

ProcessQueries& systemProcessQueries() {
  static WindowsProcessQueries queries;
  return queries;
}

}  // namespace ostrel::collector
