// The Windows side: a handle shared for reading, writing and deletion (so a shipper may
// read and the writer may rename it while open), writes at the end, SetEndOfFile back
// to the known length after a failed one.

#include <windows.h>

#include <algorithm>

#include "base/append_file.h"
#include "base/system_message.h"
#include "base/unique_handle.h"
#include "base/utf16.h"

namespace ostrel::base {

// The handle sits behind the header's forward-declared Handle, so the header needs no Windows
// types; a null handle_ means closed.
struct AppendFile::Handle {
  UniqueHandle file;
};

AppendFile::AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

namespace {
Error systemError(const std::string& op, const std::string& path, DWORD code) {
  return Error(op + " " + path + ": " + systemMessage(code));
}
}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path) {
  // A NUL would cut the name short once converted, so it fails with ERROR_INVALID_NAME before
  // CreateFileW.
  if (path.find('\0') != std::string::npos) return fail(systemError("open", path, ERROR_INVALID_NAME));
  // OPEN_ALWAYS opens the file or creates it; the three share flags let others read, write, rename
  // or delete it while this handle stays open.
  HANDLE h =
      CreateFileW(wideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(systemError("open", path, GetLastError()));
  AppendFile file;
  file.handle_ = std::make_unique<Handle>(Handle{UniqueHandle(h)});
  file.path_ = path;
  LARGE_INTEGER size{};
  // size_ starts at the existing length; if GetFileSizeEx fails it stays 0.
  if (GetFileSizeEx(h, &size)) file.size_ = size.QuadPart;
  return file;
}

Status AppendFile::append(std::string_view bytes) {
  if (!handle_) return fail(Error("write " + path_ + ": the file is closed"));
  HANDLE h = handle_->file.get();
  LARGE_INTEGER at{};
  at.QuadPart = size_;
  // Every append starts at size_, this writer's known end: with size_ 100 and 30 bytes the write
  // covers offsets 100 to 129 and size_ becomes 130.
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return fail(systemError("write", path_, GetLastError()));
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD count, so each call writes at most 1 MiB; a 3 MiB append needs at
    // least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    // A call that writes 0 bytes counts as a failure, so the loop cannot spin without progress.
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      DWORD code = GetLastError();
      // Seeking back to at and calling SetEndOfFile drops the part already written; when nothing
      // was written there is nothing to cut.
      if (done > 0 && SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) SetEndOfFile(h);
      // A failure that leaves no error code is reported as disk full.
      return fail(systemError("write", path_, code == ERROR_SUCCESS ? ERROR_DISK_FULL : code));
    }
    done += written;
  }
  size_ += static_cast<int64_t>(bytes.size());
  return {};
}

void AppendFile::close() { handle_.reset(); }

}  // namespace ostrel::base
