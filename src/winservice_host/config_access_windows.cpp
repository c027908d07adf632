#include <windows.h>
// aclapi.h needs the declarations of windows.h before it.
#include <aclapi.h>

#include <memory>
#include <vector>

#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "winservice_host/config_access.h"

namespace ostrel::winservice {

const char* const kServiceOnlyAudience = "SYSTEM and Administrators";

namespace {

std::unexpected<base::Error> failure(const std::string& path, const std::string& why) {
  return base::fail("protect " + path + ": " + why);
}

std::unexpected<base::Error> systemFailure(const std::string& path, DWORD code) {
  return failure(path, base::systemMessage(code));
}

// SYSTEM (the service's account) and the Administrators group.
struct ServiceSids {
  DWORD system[SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1];
  DWORD admins[SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1];
};

DWORD makeSids(ServiceSids& sids) {
  DWORD size = sizeof sids.system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sids.system, &size)) return GetLastError();
  size = sizeof sids.admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sids.admins, &size)) return GetLastError();
  return ERROR_SUCCESS;
}

using Handle = base::UniqueHandle;

// The folder or file itself, opened to read (and, with `change`, to replace) its owner
// and access list. A reparse point (a junction or a symbolic link, which an ordinary
// user can plant in a folder of theirs) is opened as itself and then refused, so the
// rights never land on whatever it points at.
base::Result<std::unique_ptr<Handle>> openItself(const std::string& path, PathKind kind, bool change) {
  if (path.find('\0') != std::string::npos) return systemFailure(path, ERROR_INVALID_NAME);
  const std::wstring wide = base::wideFromUtf8(path);
  const DWORD access = READ_CONTROL | (change ? WRITE_DAC | WRITE_OWNER : 0);
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemFailure(path, GetLastError());
  auto handle = std::make_unique<Handle>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return systemFailure(path, GetLastError());
  // What the handle says is what counts on Windows. Wine shows a link to a folder as a
  // reparse point only when asked by path, so the path is asked too.
  const DWORD byPath = GetFileAttributesW(wide.c_str());
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                    (byPath != INVALID_FILE_ATTRIBUTES && (byPath & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
  if (link) return failure(path, "it is a link to another place; refusing to follow it");
  const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (kind == PathKind::directory && !isFolder) return failure(path, "not a folder");
  if (kind != PathKind::directory && isFolder) return failure(path, "a folder where a file was expected");
  return handle;
}

}  // namespace

base::Result<bool> isServiceOnly(const std::string& path, PathKind kind) {
  auto opened = openItself(path, kind, false);
  if (!opened) return base::fail(opened.error());
  ServiceSids sids;
  if (DWORD code = makeSids(sids); code != ERROR_SUCCESS) return systemFailure(path, code);

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo((*opened)->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return systemFailure(path, code);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  ok = ok && owner != nullptr && (EqualSid(owner, sids.system) || EqualSid(owner, sids.admins));
  // No list at all lets everybody in.
  ok = ok && dacl != nullptr;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;
      break;
    }
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = EqualSid(who, sids.system) || EqualSid(who, sids.admins);
  }
  LocalFree(descriptor);
  return ok;
}

base::Status restrictServiceOnly(const std::string& path, PathKind kind) {
  auto opened = openItself(path, kind, true);
  if (!opened) return base::fail(opened.error());
  ServiceSids sids;
  if (DWORD code = makeSids(sids); code != ERROR_SUCCESS) return systemFailure(path, code);

  // A folder passes both entries on to what is made in it later (the baseline), so
  // new files there are the service's alone too.
  const DWORD inherit = kind == PathKind::directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  const DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(sids.system) +
                     GetLengthSid(sids.admins);
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(buffer.size() * sizeof(DWORD)), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sids.system) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sids.admins)) {
    return systemFailure(path, GetLastError());
  }
  // The owner may always rewrite the list, so an ordinary user who made the folder
  // would otherwise keep the power to open it up again.
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&descriptor, sids.admins, FALSE) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return systemFailure(path, GetLastError());
  }
  // The whole descriptor goes onto the handle as it is. SetSecurityInfo would do the
  // same on Windows, but Wine's merges the parent's inheritable entries in whenever
  // the old list was not protected, whatever the caller asks, and the file then ends
  // readable by everybody there.
  if (!SetKernelObjectSecurity(
          (*opened)->get(),
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &descriptor)) {
    return systemFailure(path, GetLastError());
  }
  return {};
}

}  // namespace ostrel::winservice
