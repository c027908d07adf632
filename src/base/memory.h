#pragma once
// Handing freed heap memory back to the system. The allocator keeps what a burst of
// work freed for later use; after a storm of connections that is tens of megabytes a
// resident engine would hold for nothing.

namespace ostrel::base {

// Returns the heap's free pages to the system where the allocator can; cheap enough for
// once per burst, not for every request.
void releaseFreeMemory();

}  // namespace ostrel::base
