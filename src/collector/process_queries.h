#pragma once
// The process queries behind attribution: open a process for limited query, read its
// image path, close it, and probe whether it can be opened at all. Windows uses
// OpenProcess/QueryFullProcessImageNameW/CloseHandle; Linux opens /proc/PID and reads
// its exe link through that descriptor.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::collector {

class ProcessQueries {
 public:
  using Handle = std::uintptr_t;
  virtual ~ProcessQueries() = default;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid); nullopt on failure.
  virtual std::optional<Handle> openLimited(int64_t pid) = 0;
  // QueryFullProcessImageNameW(handle, 0, ...) as UTF-8, cut at a NUL; nullopt on failure.
  virtual std::optional<std::string> imagePath(Handle handle) = 0;
  // Whether the image file was deleted after the process started (Linux; imagePath
  // then names the path it had). Windows cannot delete a running image: false.
  virtual bool imageDeleted(Handle) { return false; }
  virtual void close(Handle handle) = 0;
  // Whether OpenProcess(STANDARD_RIGHTS_READ|PROCESS_QUERY_INFORMATION|SYNCHRONIZE)
  // succeeds; the handle is closed again at once.
  virtual bool probe(int64_t pid) = 0;
};

ProcessQueries& systemProcessQueries();

}  // namespace ostrel::collector
