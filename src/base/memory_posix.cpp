#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::base {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // Every arena, not only the main one: the I/O threads allocate in their own.
  ::malloc_trim(0);
#endif
}

}  // namespace ostrel::base
