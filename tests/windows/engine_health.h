#pragma once
// Waiting for an engine under Wine to answer, however long Wine takes to start it.

#include <boost/json.hpp>
#include <chrono>
#include <optional>

namespace ostrel::testing {

// /api/health's body once the engine on the loopback port answers it; nullopt when it
// does not within the limit.
std::optional<boost::json::object> awaitHealth(int port, std::chrono::steady_clock::duration limit);

}  // namespace ostrel::testing
