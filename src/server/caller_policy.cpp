/*
 * Decides whether a local caller may ask the engine to change the machine, and writes a caller as
 * a JSON object.
 */
#include "server/caller_policy.h"

#include <algorithm>

namespace ostrel::server {

bool callerMayChangeMachine(const collector::Caller& caller, const collector::Caller& engine) {
  // Checked first so that an unknown caller cannot match an engine whose own account id is also
  // empty.
  if (caller.accountId.empty()) return false;
  if (caller.accountId == engine.accountId) return true;
  if (caller.accountId == kRootAccountId || caller.accountId == kLocalSystemSid) return true;
  return std::any_of(caller.groups.begin(), caller.groups.end(),
                     [](const collector::AccountGroup& g) { return g.sid == kAdministratorsSid; });
}

void writeCaller(base::JsonWriter& w, const collector::Caller& c) {
  w.beginObject();
  w.member("account", c.account);
  w.member("pid", c.pid);
  w.member("processName", c.processName);
  w.endObject();
}

}  // namespace ostrel::server
