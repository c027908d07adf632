#pragma once
// Handing the memory a crowd of connections left behind back to the system. glibc gives
// back the heap of an I/O thread only from its top, and connections that went away
// leave free blocks in its middle; a release trims every heap, but costs enough that it
// is done a few times per crowd, never per connection.

#include <chrono>
#include <cstddef>

namespace ostrel::http {

// When a release is due, from the number of connections open as they come and go. Not
// thread-safe: the caller holds the lock of its connection registry.
class HeapReleasePolicy {
 public:
  // So many must have closed since the last release, and at most a quarter of the peak
  // stay open: most of a crowd has gone.
  static constexpr size_t kAfterClosed = 256;
  // The release then waits this long, when the rest has most likely gone too.
  static constexpr std::chrono::seconds kDelay{1};

  void opened(size_t open);
  // True when a release is due kDelay from now.
  bool closed(size_t open);
  // Just before the release: whatever closed during the wait is part of it.
  void releasing(size_t open) { peak_ = open; }

 private:
  size_t peak_ = 0;  // most connections open at once since the last release
};

// Trims every heap where the C library can (glibc); elsewhere nothing to do.
void releaseFreeMemory();

}  // namespace ostrel::http
