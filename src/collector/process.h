#pragma once
// Naming the process behind a socket. A map that lives for one capture answers
// repeated identifiers within it; a process-wide cache (2 s, at most 500 entries)
// answers across captures; only a miss in both asks the operating system.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "collector/process_queries.h"

namespace ostrel::collector {

struct ProcessInfo {
  std::string name;
  std::string exe;
  bool deleted = false;  // the image file is gone since the process started
  bool operator==(const ProcessInfo&) const = default;
};
using ProcessInfoMap = std::unordered_map<int64_t, ProcessInfo>;

struct ProcessMetadata {
  std::string name;
  std::string exe;
  bool deleted = false;
  bool operator==(const ProcessMetadata&) const = default;
};

class ProcessMetadataCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTimeToLive = std::chrono::seconds(2);
  static constexpr size_t kCapacity = 500;

  explicit ProcessMetadataCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // The cached pair for pid, or resolver(pid) stored for 2 s. pid <= 0 gives empty texts
  // without touching the cache. The lock is never held while the resolver runs.
  ProcessMetadata cachedProcessMetadata(int64_t pid, const std::function<ProcessMetadata(int64_t)>& resolver);

  size_t size() const;
  bool contains(int64_t pid) const;

 private:
  struct ProcessMetadataCacheEntry {
    ProcessMetadata info;
    Clock::time_point expiresAt;
  };
  void evictOldestEntry();

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, ProcessMetadataCacheEntry> entries_;
};

// The base name of the image without its last extension ("svchost" for
// C:\Windows\System32\svchost.exe); both slashes separate.
std::string processNameFromPath(const std::string& path);
// "pid-<n>" when the process can at least be probed, else empty.
std::string fallbackProcessName(int64_t pid, ProcessQueries& queries);
// Open, read the image path, close; name from the path or the fallback.
ProcessMetadata resolveProcessMetadata(int64_t pid, ProcessQueries& queries);

// The entry point of a capture: the per-capture map, then the cache, then the system.
ProcessInfo resolveProcess(int64_t pid, ProcessInfoMap& perCapture, ProcessMetadataCache& cache,
                           ProcessQueries& queries);

// The one cache of the program.
ProcessMetadataCache& processCache();

}  // namespace ostrel::collector
