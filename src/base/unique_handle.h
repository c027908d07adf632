#pragma once
// The owner of one Windows kernel object handle: closed when the owner goes, on every
// path. The system's calls say "none" with either null or INVALID_HANDLE_VALUE,
// depending on the call, so both count as none here.

#include <windows.h>

#include <utility>

namespace ostrel::base {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  // Hands the handle over; the owner then holds none.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  // Closes the one held, if any, and takes handle.
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Closes now, for callers that must know whether closing succeeded.
  bool close() { return valid() ? CloseHandle(release()) != 0 : true; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace ostrel::base
