// The endpoint tables of Windows through the IP Helper library, decoded by
// iphelper_tables.cpp. The two table calls
// are looked up by name the first time they are needed rather than imported, so a
// system whose iphlpapi.dll lacks them still starts and reports a failed capture
// instead of refusing to load.

#include <windows.h>

#include <vector>

#include "base/utf16.h"
#include "collector/iphelper_tables.h"

namespace ostrel::collector {
namespace {

// GetExtendedTcpTable and GetExtendedUdpTable share this shape; the table class is
// an enum, passed as an int.
using ExtendedTableFn = DWORD(WINAPI*)(PVOID table, PDWORD size, BOOL order, ULONG family, int tableClass,
                                       ULONG reserved);

struct IpHelper {
  ExtendedTableFn tcp = nullptr;
  ExtendedTableFn udp = nullptr;
  // What a call answers when its function could not be found.
  DWORD missingCode = ERROR_SUCCESS;
};

template <class Fn>
Fn lookUp(HMODULE module, const char* name) {
  // Through void(*)() because that cast is allowed to any function type without a
  // -Wcast-function-type warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const IpHelper& ipHelper() {
  // A function-local static is initialised once even when the first captures race.
  static const IpHelper kHelper = [] {
    IpHelper h;
    HMODULE module = LoadLibraryW(L"iphlpapi.dll");
    if (module == nullptr) {
      h.missingCode = ERROR_MOD_NOT_FOUND;
      return h;
    }
    // The library stays loaded for the life of the process.
    h.tcp = lookUp<ExtendedTableFn>(module, "GetExtendedTcpTable");
    h.udp = lookUp<ExtendedTableFn>(module, "GetExtendedUdpTable");
    h.missingCode = ERROR_PROC_NOT_FOUND;
    return h;
  }();
  return kHelper;
}

uint32_t callTable(ExtendedTableFn fn, void* buffer, uint32_t* size, bool sorted, uint32_t family,
                   uint32_t tableClass) {
  if (fn == nullptr) return ipHelper().missingCode;
  DWORD dwSize = *size;
  const DWORD result = fn(buffer, &dwSize, sorted ? TRUE : FALSE, family, static_cast<int>(tableClass), 0);
  *size = dwSize;
  return result;
}

class WindowsTableSource final : public IpHelperTableSource {
 public:
  uint32_t extendedTcpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) override {
    return callTable(ipHelper().tcp, buffer, size, sorted, family, tableClass);
  }

  uint32_t extendedUdpTable(void* buffer, uint32_t* size, bool sorted, uint32_t family, uint32_t tableClass) override {
    return callTable(ipHelper().udp, buffer, size, sorted, family, tableClass);
  }

  std::optional<std::string> hostName() override {
    DWORD length = 0;
    // The first call only learns the length, terminator included. The name can change
    // between the calls, so grow and ask again a few times before giving up.
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &length) || GetLastError() != ERROR_MORE_DATA) {
      return std::nullopt;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<wchar_t> name(length + 1);
      length = static_cast<DWORD>(name.size());
      if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &length)) {
        // On success the length excludes the terminator.
        return base::utf8FromWide(std::wstring_view(name.data(), length));
      }
      if (GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    }
    return std::nullopt;
  }
};

}  // namespace

TableSource& systemTableSource() {
  static WindowsTableSource source;
  return source;
}

}  // namespace ostrel::collector
