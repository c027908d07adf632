/*
 * Reads a file's access list through the Win32 security API and renders it as SDDL text. It also
 * gives two helpers that tests of owner-only files use to judge that text and the platform they
 * run on.
 */
#include "unit/file_access_windows.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "base/utf16.h"

namespace ostrel::testing {

std::string daclText(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Failures are returned as text rather than thrown, so an assertion on the result prints the
  // reason.
  DWORD code = GetNamedSecurityInfoW(base::wideFromUtf8(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed: " + std::to_string(code);
  LPWSTR text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out = base::utf8FromWide(text);
    LocalFree(text);
  } else {
    out = "cannot convert: " + std::to_string(GetLastError());
  }
  // The descriptor is freed in both branches; dacl points into it and is not freed on its own.
  LocalFree(descriptor);
  return out;
}

bool grantsOthers(const std::string& sddl) {
  // Each pattern holds the end of an ACE up to its closing parenthesis, so it matches only when
  // that abbreviation is the ACE's trustee.
  for (const char* who : {";;;WD)", ";;;BU)", ";;;AU)", ";;;IU)"}) {
    if (sddl.find(who) != std::string::npos) return true;
  }
  return false;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports this function, so finding it identifies Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace ostrel::testing
