/*
 * Windows versions of the same steps, over the wide-character API with UTF-8 paths converted by
 * wideFromUtf8 and failures worded by base::systemMessage. pathKind maps the two not-found codes
 * to missing, and createDirectory accepts a folder that is already there. createOwnerOnlyFile
 * builds a descriptor from kOwnerOnly and creates the file with CREATE_NEW, so an existing entry
 * is left alone. It then writes the content in chunks and flushes it, deleting the file again if
 * either step failed.
 */
#include <windows.h>
// sddl.h needs the declarations of windows.h before it.
#include <sddl.h>

#include <algorithm>

#include "base/system_message.h"
#include "base/utf16.h"
#include "winservice/config_file.h"

namespace ostrel::winservice {

namespace {

// Full access for SYSTEM (the service's account) and the Administrators group, nobody
// else, and protected so the folder's inheritable entries (ProgramData lets every
// user read) do not flow in.
constexpr const wchar_t* kOwnerOnly = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::unexpected<base::Error> systemFailure(const char* op, const std::string& path, DWORD code) {
  return base::fail(std::string(op) + " " + path + ": " + base::systemMessage(code));
}

bool isAbsence(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

base::Result<PathKind> pathKind(const std::string& path) {
  // As on POSIX, an embedded NUL is refused before conversion, here as ERROR_INVALID_NAME.
  if (path.find('\0') != std::string::npos) return systemFailure("stat", path, ERROR_INVALID_NAME);
  DWORD attributes = GetFileAttributesW(base::wideFromUtf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (isAbsence(code)) return PathKind::missing;
    return systemFailure("stat", path, code);
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::other;
}

base::Status createDirectory(const std::string& path) {
  if (CreateDirectoryW(base::wideFromUtf8(path).c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (auto kind = pathKind(path); kind && *kind == PathKind::directory) return {};
  }
  return systemFailure("mkdir", path, code);
}

base::Result<bool> createOwnerOnlyFile(const std::string& path, const std::string& content) {
  if (path.find('\0') != std::string::npos) return systemFailure("open", path, ERROR_INVALID_NAME);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1, &descriptor, nullptr)) {
    return systemFailure("open", path, GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const std::wstring widePath = base::wideFromUtf8(path);
  HANDLE file =
      CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The error code is read straight after CreateFileW, since the following call may overwrite the
  // last error.
  const DWORD openCode = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    // Either code means something is at path already; the caller gets false rather than an error.
    if (openCode == ERROR_FILE_EXISTS || openCode == ERROR_ALREADY_EXISTS) return false;
    return systemFailure("open", path, openCode);
  }

  DWORD code = ERROR_SUCCESS;
  const char* op = "write";
  for (size_t done = 0; done < content.size();) {
    // WriteFile takes a DWORD count, so at most 1 MiB (1u << 20 bytes) goes per call; 3.5 MiB of
    // content takes four calls when each writes its whole chunk.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) {
      code = GetLastError();
      break;
    }
    done += written;
  }
  if (code == ERROR_SUCCESS && !FlushFileBuffers(file)) {
    code = GetLastError();
    op = "sync";
  }
  // The file was opened with share mode 0, so it is closed before DeleteFileW tries to remove it.
  CloseHandle(file);
  if (code != ERROR_SUCCESS) {
    DeleteFileW(widePath.c_str());
    return systemFailure(op, path, code);
  }
  return true;
}

}  // namespace ostrel::winservice
