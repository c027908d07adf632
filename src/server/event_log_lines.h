#pragma once
// The event log's lines: one JSON object a line, with field names of the Elastic Common
// Schema where it has one (docs/fleet/events.md lists them all), nested as ECS writes
// its documents ("host": {"name": ...} for host.name).

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/types.h"
#include "server/history.h"

namespace ostrel::server {

// The TCP ports a capture listens on: a connection whose local port is one of them was
// accepted here, any other was opened from here.
std::set<int64_t> listeningTcpPorts(const core::Snapshot& snapshot);

// One socket event as published to the streams, with its newline.
std::string eventLogLine(const core::Event& event, std::string_view hostName, const std::set<int64_t>& listening);
// One timeline record, with its newline; a caller in its data becomes user.name and process.*.
std::string eventLogLine(const TimelineRecord& record, std::string_view hostName);

}  // namespace ostrel::server
