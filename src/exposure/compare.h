#pragma once
// The comparison of the present snapshot with the saved baseline: endpoints matched by
// fingerprint, each new one graded, the differences listed in a fixed order. The
// analysis embeds the same list as its drift.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"
#include "core/types.h"

namespace ostrel::exposure {

// The local ports whose services are attacked first: remote shells and desktops, file
// sharing, Windows RPC and the common databases. A listener there scores higher in the
// analysis and a new endpoint there is graded "Medium".
bool isSensitivePort(int64_t port);

// The protocol as the API writes it: "TCP", "UDP".
std::string protocolName(std::string_view protocol);

// "Critical" 4, "High" 3, "Medium" 2, "Low" 1, every other text 0.
int severityRank(std::string_view severity);

struct LegacyChange {
  std::string change;    // "New" or "Removed"
  std::string severity;  // "High", "Medium" or "Info"
  std::string protocol;  // upper case
  int64_t port = 0;
  std::string localAddress;
  std::string bindingScope;
  std::string state;
  int64_t pid = 0;
  std::string processName;
  std::string executable;

  bool operator==(const LegacyChange&) const = default;
};

struct LegacyComparison {
  base::Time comparedAtUtc{};
  base::Time baselineUtc{};
  base::Time currentUtc{};
  std::vector<LegacyChange> changes;
};

// "High" for a new listener bound to all interfaces, "Medium" for a new endpoint on a
// sensitive port, "Info" for everything else, every removal included.
std::string changeSeverity(std::string_view change, const core::Socket& socket);

LegacyChange legacyChangeFromSocket(std::string change, std::string severity, const core::Socket& socket);

// New before Removed, higher severity first, then protocol, port and local address.
bool changeBefore(const LegacyChange& a, const LegacyChange& b);

// Listeners only unless includeTransient; endpoints keyed by fingerprint, so a process
// that restarted under another PID is one removal and one new endpoint.
LegacyComparison compareSnapshots(bool includeTransient, const core::Snapshot& baseline, const core::Snapshot& current);

void writeLegacyChange(base::JsonWriter& w, const LegacyChange& c);
void writeLegacyComparison(base::JsonWriter& w, const LegacyComparison& c);

}  // namespace ostrel::exposure
