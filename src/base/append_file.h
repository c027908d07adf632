#pragma once
// A file that a log is appended to by one writer and read meanwhile by others (a log
// shipper): opened or created at its name, written only at its end, and cut back to
// where it was when a write fails part way, so a reader never meets half a line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

class AppendFile {
 public:
  struct Handle;  // the platform's open file
  AppendFile();
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  ~AppendFile();

  // Opens path for appending, creating it (0640 where the system has permission bits;
  // on Windows what the folder passes on). Others may read, rename and delete it
  // while it is open. "open <path>: …" on failure.
  static Result<AppendFile> open(const std::string& path);

  // Writes all of bytes at the end, or none of them: "write <path>: …".
  Status append(std::string_view bytes);
  // The file's length as this writer knows it.
  int64_t size() const { return size_; }
  bool isOpen() const { return handle_ != nullptr; }
  void close();

 private:
  std::unique_ptr<Handle> handle_;
  std::string path_;
  int64_t size_ = 0;
};

}  // namespace ostrel::base
