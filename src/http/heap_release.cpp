/*
 * Decides from open-connection counts when to trim the heap, and trims it on glibc.
 */
#include "http/heap_release.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::http {

void HeapReleasePolicy::opened(size_t open) { peak_ = std::max(peak_, open); }

bool HeapReleasePolicy::closed(size_t open) {
  // Peak 1000, open 250: release due; peak resets to 250.
  if (peak_ - open < kAfterClosed || open > peak_ / 4) return false;
  peak_ = open;
  return true;
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ostrel::http
