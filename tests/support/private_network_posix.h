#pragma once
// A network namespace of a test's own: sockets made there, and the sockets an engine
// started from there reads, are those of the test alone, whatever else the machine runs.

#include <functional>
#include <optional>
#include <string>

namespace ostrel::testing {

// Moves the calling thread into a new network namespace with loopback up; what it
// starts from now on lives there too. An error text when it cannot (needs root).
std::optional<std::string> enterPrivateNetwork();

// Runs body on a thread inside a fresh namespace, which ends with the thread; the
// error text when the namespace could not be made (body did not run).
std::optional<std::string> inPrivateNetwork(const std::function<void()>& body);

}  // namespace ostrel::testing
