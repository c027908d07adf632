#pragma once
// Which local accounts may change the machine through the engine: those that could do
// so without it. The engine blocks ports and ends processes with its own rights, so
// letting any other account ask would hand those rights to every user of the machine.

#include "base/json_writer.h"
#include "collector/caller.h"

namespace ostrel::server {

inline constexpr const char* kRootAccountId = "0";
inline constexpr const char* kLocalSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// Allowed: the account the engine runs as, root, LocalSystem, and members of the local
// Administrators group, also where the group is only deny-only (an administrator whose
// token is not elevated: the account can elevate, so refusing it would protect
// nothing). A caller without an account id is always refused.
bool callerMayChangeMachine(const collector::Caller& caller, const collector::Caller& engine);

// {"account": ..., "pid": ..., "processName": ...}, the caller as timeline records show it.
void writeCaller(base::JsonWriter& w, const collector::Caller& c);

}  // namespace ostrel::server
