#pragma once
// Who is at the other end of one of the engine's own TCP connections on loopback: the
// process that holds the client's socket and the account it runs as, read from the
// socket tables the captures read. The engine asks before it lets anyone change the
// machine, because its token alone cannot tell one local account from another.

#include <cstdint>
#include <string>
#include <vector>

#include "base/connection_ends.h"
#include "base/error.h"

namespace ostrel::collector {

using base::ConnectionEnds;  // the engine's end is the local one

// One group of a Windows access token.
struct AccountGroup {
  std::string sid;        // "S-1-5-32-544"
  bool denyOnly = false;  // present only to deny access (a filtered administrator's token)
};

struct Caller {
  int64_t pid = 0;
  std::string processName;  // named as captures name processes; may be empty
  // "root", "nobody"; "DOMAIN\\user" on Windows; the id itself when it has no name.
  std::string account;
  // The uid in decimal on Linux, that of the account that opened the client's socket
  // (which no process can change later); the token user's SID on Windows ("S-1-5-18").
  std::string accountId;
  std::vector<AccountGroup> groups;  // the token's groups on Windows; empty on Linux
};

// The client process behind the connection and its account. Fails when no socket of
// the machine matches the client's end exactly (the client has gone, say), or when its
// holder cannot be found or its account read.
base::Result<Caller> identifyCaller(const ConnectionEnds& ends);

// This process and the account it runs as, in the same form.
base::Result<Caller> currentCaller();

}  // namespace ostrel::collector
