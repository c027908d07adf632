/*
 * Asks the C runtime heap to hand unused memory back through _heapmin.
 */
#include <malloc.h>

#include "base/memory.h"

namespace ostrel::base {

void releaseFreeMemory() { _heapmin(); }

}  // namespace ostrel::base
