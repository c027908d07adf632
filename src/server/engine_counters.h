#pragma once
// The engine's counters for /metrics: plain atomics, so counting costs the sampler and
// the request threads one relaxed add and never a lock. Each label takes values from a
// fixed list only, so the number of series stays bounded whatever the machine does.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace ostrel::server {

// Reach (the socket's scope) as the metrics label it: snake case.
inline constexpr std::array<std::string_view, 4> kReaches = {"all_interfaces", "specific_interface", "loopback",
                                                             "unknown"};
inline constexpr std::array<std::string_view, 3> kEventTypes = {"socket_opened", "socket_closed",
                                                                "socket_state_changed"};
// The guarded routes, named as the label names them.
inline constexpr std::array<std::string_view, 6> kActions = {"baseline",   "kill_process", "block_port",
                                                             "allow_port", "remove_rule",  "remove_all_rules"};
// ok: answered 2xx; refused: the guard said no (method, host, caller, token, origin);
// invalid: the request was refused before anything ran (400, 409); failed: 5xx.
inline constexpr std::array<std::string_view, 4> kActionResults = {"ok", "refused", "invalid", "failed"};
// Capture durations' bucket bounds, in seconds.
inline constexpr std::array<double, 12> kCaptureBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    2.5,   10};

// Index in the list, or the list's size for a value it does not hold.
size_t reachIndex(std::string_view scope);
size_t eventTypeIndex(std::string_view type);
size_t actionIndex(std::string_view action);
// The label result of an answer's status.
size_t actionResultIndex(int status);

class EngineCounters {
 public:
  void captureDone(double seconds);
  void captureFailed() { captureFailures.fetch_add(1, std::memory_order_relaxed); }
  void eventPublished(std::string_view type);
  void streamEventDropped() { streamDropped.fetch_add(1, std::memory_order_relaxed); }
  void listenerOpened(std::string_view scope);
  void actionAnswered(size_t action, int status);
  void callerRefused() { refusedCallers.fetch_add(1, std::memory_order_relaxed); }

  // Read by the exposition: each value on its own (a scrape may see one count ahead of
  // another, as with any Prometheus client).
  std::array<std::atomic<uint64_t>, kCaptureBounds.size()> captureBuckets{};  // not cumulative
  std::atomic<uint64_t> captureCount{0};
  std::atomic<uint64_t> captureNanos{0};
  std::atomic<uint64_t> captureFailures{0};
  std::array<std::atomic<uint64_t>, kEventTypes.size()> published{};
  std::atomic<uint64_t> streamDropped{0};
  std::array<std::atomic<uint64_t>, kReaches.size()> listenersOpened{};
  std::array<std::array<std::atomic<uint64_t>, kActionResults.size()>, kActions.size()> actions{};
  std::atomic<uint64_t> refusedCallers{0};
};

}  // namespace ostrel::server
