/*
 * Maps the engine's label strings and HTTP statuses to fixed array indexes, and turns each counted
 * happening into one relaxed atomic add on EngineCounters' arrays. A reach outside its list is
 * folded into "unknown"; an event type or action index outside its list is not counted.
 */
#include "server/engine_counters.h"

#include <algorithm>
#include <cmath>

namespace ostrel::server {

namespace {
template <size_t N>
size_t indexIn(const std::array<std::string_view, N>& list, std::string_view value) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), value) - list.begin());
}
}  // namespace

size_t reachIndex(std::string_view scope) {
  // An unlisted scope becomes the index of "unknown", so listenerOpened can index its array
  // without a bound check.
  size_t i = indexIn(kReaches, scope);
  // Anything the collector did not name is unknown reach.
  return i < kReaches.size() ? i : indexIn(kReaches, "unknown");
}
size_t eventTypeIndex(std::string_view type) { return indexIn(kEventTypes, type); }
size_t actionIndex(std::string_view action) { return indexIn(kActions, action); }

// For example, 204 gives 0 (ok), 403 gives 1 (refused), 404 gives 2 (invalid), and 302 or 503 give
// 3 (failed).
size_t actionResultIndex(int status) {
  if (status >= 200 && status < 300) return 0;
  if (status == 401 || status == 403 || status == 405) return 1;
  if (status >= 400 && status < 500) return 2;
  return 3;
}

void EngineCounters::captureDone(double seconds) {
  // NaN fails the comparison, so negative and NaN durations are both counted as zero.
  if (!(seconds >= 0)) seconds = 0;
  // lower_bound puts a value equal to a bound into that bound's bucket: 0.01 s gives index 3, and
  // 0.003 s gives index 2 (bound 0.005). Anything above 10 s gives index 12, which has no bucket,
  // so it is counted only in captureNanos and captureCount.
  auto bucket = std::lower_bound(kCaptureBounds.begin(), kCaptureBounds.end(), seconds) - kCaptureBounds.begin();
  if (static_cast<size_t>(bucket) < captureBuckets.size()) {
    captureBuckets[static_cast<size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  }
  captureNanos.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e9)), std::memory_order_relaxed);
  captureCount.fetch_add(1, std::memory_order_relaxed);
}

void EngineCounters::eventPublished(std::string_view type) {
  size_t i = eventTypeIndex(type);
  if (i < published.size()) published[i].fetch_add(1, std::memory_order_relaxed);
}

void EngineCounters::listenerOpened(std::string_view scope) {
  listenersOpened[reachIndex(scope)].fetch_add(1, std::memory_order_relaxed);
}

void EngineCounters::actionAnswered(size_t action, int status) {
  if (action < actions.size()) actions[action][actionResultIndex(status)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ostrel::server
