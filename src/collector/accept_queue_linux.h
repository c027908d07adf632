#pragma once
// Connections that wait in a listener's queue. The kernel has made their sockets, but no
// process has accepted them yet, so no descriptor names them and the owner lookup finds
// nobody. They belong to the listening process, which accepts them, and are shown under
// it: otherwise each connection a busy server accepts would seem to open without an owner
// and then close and open again under the server.

#include <span>

#include "collector/kernel_sockets_linux.h"

namespace ostrel::collector {

// Gives each queued connection of the TCP sockets of one family (established, half-open
// or closed by its peer, with no inode and no holder yet) the holder of the listener it
// came in on: the one on its local port and address, or on the port and the family's
// any-address. The listeners' holders must be filled in already.
void attributeAcceptQueues(std::span<KernelSocket> tcp);

}  // namespace ostrel::collector
