/*
 * Resolves a pid to a process name, image path and deleted flag. resolveProcess checks a
 * per-capture map, then the shared time-limited cache, and only then resolves through
 * ProcessQueries. That last step opens a handle, reads the image through it and closes it. The
 * cache's mutex guards only map access, never the resolver call.
 */
#include "collector/process.h"

namespace ostrel::collector {

ProcessMetadata ProcessMetadataCache::cachedProcessMetadata(int64_t pid,
                                                            const std::function<ProcessMetadata(int64_t)>& resolver) {
  if (pid <= 0) return {};
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(pid);
    // Expiry is strict: an entry stored at t expires at t+2 s, and a lookup at exactly t+2 s
    // resolves again.
    if (it != entries_.end() && now < it->second.expiresAt) return it->second.info;
  }
  // Two threads missing the same pid may both resolve it; insert_or_assign keeps the later answer.
  ProcessMetadata info = resolver(pid);
  std::lock_guard lock(mu_);
  // At 500 entries, expired ones are dropped first; only when all are live is the soonest-expiring
  // one removed, so the insert keeps the count at or below 500.
  if (entries_.size() >= kCapacity) {
    std::erase_if(entries_, [&](const auto& kv) { return !(kv.second.expiresAt > now); });
    if (entries_.size() >= kCapacity) evictOldestEntry();
  }
  // The time to live counts from the start of the lookup.
  entries_.insert_or_assign(pid, ProcessMetadataCacheEntry{info, now + kTimeToLive});
  return info;
}

// Linear scan over every entry, called with mu_ already held.
void ProcessMetadataCache::evictOldestEntry() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest == entries_.end() || it->second.expiresAt < oldest->second.expiresAt) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

size_t ProcessMetadataCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ProcessMetadataCache::contains(int64_t pid) const {
  std::lock_guard lock(mu_);
  return entries_.contains(pid);
}

std::string processNameFromPath(const std::string& path) {
  if (path.empty()) return "";
  std::string element = path;
  auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  while (!element.empty() && isSeparator(element.back())) element.pop_back();
  // A drive prefix such as "C:" is not part of a name.
  if (element.size() >= 2 && element[1] == ':' &&
      ((element[0] >= 'A' && element[0] <= 'Z') || (element[0] >= 'a' && element[0] <= 'z')))
    element.erase(0, 2);
  auto sep = element.find_last_of("\\/");
  if (sep != std::string::npos) element.erase(0, sep + 1);
  // "C:\" becomes "" after the drive is cut, then "."; the dot is then erased, leaving an empty
  // name that sends the caller to the fallback.
  if (element.empty()) element = ".";
  auto dot = element.rfind('.');
  if (dot != std::string::npos) element.erase(dot);
  return element;
}

std::string fallbackProcessName(int64_t pid, ProcessQueries& queries) {
  if (queries.probe(pid)) return "pid-" + std::to_string(pid);
  return "";
}

ProcessMetadata resolveProcessMetadata(int64_t pid, ProcessQueries& queries) {
  ProcessMetadata m;
  if (auto handle = queries.openLimited(pid)) {
    if (auto path = queries.imagePath(*handle)) {
      m.exe = std::move(*path);
      m.deleted = queries.imageDeleted(*handle);
    }
    queries.close(*handle);
  }
  m.name = processNameFromPath(m.exe);
  if (m.name.empty()) m.name = fallbackProcessName(pid, queries);
  return m;
}

ProcessInfo resolveProcess(int64_t pid, ProcessInfoMap& perCapture, ProcessMetadataCache& cache,
                           ProcessQueries& queries) {
  if (auto it = perCapture.find(pid); it != perCapture.end()) return it->second;
  // The result is stored in the per-capture map even when empty, so later rows with this pid never
  // reach the cache again.
  ProcessMetadata m = cache.cachedProcessMetadata(pid, [&](int64_t p) { return resolveProcessMetadata(p, queries); });
  ProcessInfo info{std::move(m.name), std::move(m.exe), m.deleted};
  perCapture.emplace(pid, info);
  return info;
}

ProcessMetadataCache& processCache() {
  static ProcessMetadataCache cache;
  return cache;
}

}  // namespace ostrel::collector
