#pragma once
// Sizes that the engine and its clients must agree on, kept in one place.

#include <cstddef>

namespace ostrel::base {

// How many requests the engine serves on threads of their own at once; one more is
// answered 503. A client of the engine keeps as many idle connections: with fewer than
// the requests that run together, every burst would close the surplus and open it anew.
inline constexpr size_t kEngineBlockingRequests = 32;

}  // namespace ostrel::base
