/*
 * Tests the process-metadata cache with a scripted clock and a counting resolver. Pids of zero or
 * below bypass the cache, and an entry expires two seconds after its lookup. A full cache of 500
 * first drops expired entries and only otherwise evicts the oldest. It also checks how a name is
 * cut from an image path, and that resolveProcess tries the per-capture map, then the cache, then
 * the system queries, closing each handle it opens.
 */
#include <gtest/gtest.h>

#include <map>

#include "collector/process.h"

namespace ostrel::collector {
namespace {

using namespace std::chrono_literals;
using Clock = ProcessMetadataCache::Clock;

// Starts one hour past the clock's zero; the returned function captures this, so the FakeClock
// must outlive every cache built from it.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1h;
  std::function<Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// Counts resolutions per pid so a test can tell a cache hit (count unchanged) from a fresh lookup;
// pid 7 resolves to "p7" and "/bin/p7".
struct CountingResolver {
  std::map<int64_t, int> calls;
  std::function<ProcessMetadata(int64_t)> fn() {
    return [this](int64_t pid) {
      ++calls[pid];
      return ProcessMetadata{"p" + std::to_string(pid), "/bin/p" + std::to_string(pid)};
    };
  }
};

TEST(ProcessCache, PidZeroNeverTouchesTheCache) {
  FakeClock clock;
  CountingResolver resolver;
  ProcessMetadataCache cache(clock.fn());
  EXPECT_EQ(cache.cachedProcessMetadata(0, resolver.fn()), ProcessMetadata{});
  EXPECT_EQ(cache.cachedProcessMetadata(-5, resolver.fn()), ProcessMetadata{});
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(resolver.calls.empty());
}

TEST(ProcessCache, EntriesLiveTwoSecondsFromTheLookup) {
  FakeClock clock;
  CountingResolver resolver;
  ProcessMetadataCache cache(clock.fn());
  EXPECT_EQ(cache.cachedProcessMetadata(7, resolver.fn()).name, "p7");
  clock.now += 1999ms;
  cache.cachedProcessMetadata(7, resolver.fn());
  EXPECT_EQ(resolver.calls[7], 1);
  clock.now += 1ms;  // exactly two seconds: expired
  cache.cachedProcessMetadata(7, resolver.fn());
  EXPECT_EQ(resolver.calls[7], 2);
}

// Pids 1 to 500 are entered 1 ms apart, so none has expired when 501 arrives; pid 1, the earliest,
// must go and the size stays 500.
TEST(ProcessCache, FullCacheEvictsTheOldestLiveEntry) {
  FakeClock clock;
  CountingResolver resolver;
  ProcessMetadataCache cache(clock.fn());
  for (int pid = 1; pid <= 500; ++pid) {
    cache.cachedProcessMetadata(pid, resolver.fn());
    clock.now += 1ms;
  }
  ASSERT_EQ(cache.size(), 500u);
  cache.cachedProcessMetadata(501, resolver.fn());
  EXPECT_EQ(cache.size(), 500u);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  EXPECT_TRUE(cache.contains(501));
}

// The first hundred are 2.1 s old at the final lookup and expire, the other 400 are 0.6 s old and
// stay, so 400 plus pid 501 gives 401 and nothing live is evicted.
TEST(ProcessCache, FullCachePurgesOnlyExpiredEntries) {
  FakeClock clock;
  CountingResolver resolver;
  ProcessMetadataCache cache(clock.fn());
  for (int pid = 1; pid <= 100; ++pid) cache.cachedProcessMetadata(pid, resolver.fn());
  clock.now += 1500ms;
  for (int pid = 101; pid <= 500; ++pid) cache.cachedProcessMetadata(pid, resolver.fn());
  clock.now += 600ms;  // the first hundred have expired, the rest live
  cache.cachedProcessMetadata(501, resolver.fn());
  EXPECT_EQ(cache.size(), 401u);
  for (int pid = 1; pid <= 100; ++pid) EXPECT_FALSE(cache.contains(pid));
  for (int pid = 101; pid <= 501; ++pid) EXPECT_TRUE(cache.contains(pid));
}

// Only the last component is kept, minus its final dot and what follows, so "agent.portable.exe"
// keeps "agent.portable"; a trailing separator is skipped and "C:" gives an empty name.
TEST(ProcessName, FromPath) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Windows\\System32\\svchost.exe", "svchost"},
      {"C:\\Tools\\agent.portable.exe", "agent.portable"},
      {"C:\\Tools\\runner", "runner"},
      {"/usr/bin/python3.11", "python3"},
      {"C:\\Tools\\dir\\", "dir"},
      {"C:", ""},
      {"", ""},
      {"relative/tool.bin", "tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(processNameFromPath(c.path), c.name) << c.path;
}

// Process queries scripted per pid; it records that every opened handle was closed.
struct FakeQueries : ProcessQueries {
  std::map<int64_t, std::optional<std::string>> paths;  // absent: cannot open
  std::map<int64_t, bool> probes;
  int open = 0, closed = 0, queries = 0;
  std::optional<Handle> openLimited(int64_t pid) override {
    if (!paths.contains(pid)) return std::nullopt;
    ++open;
    return static_cast<Handle>(pid);
  }
  std::optional<std::string> imagePath(Handle h) override {
    ++queries;
    return paths[static_cast<int64_t>(h)];
  }
  void close(Handle) override { ++closed; }
  bool probe(int64_t pid) override { return probes[pid]; }
};

TEST(ResolveProcess, PathNameFallbackAndTheLayers) {
  FakeQueries q;
  q.paths[100] = "C:\\Program Files\\App\\app.exe";
  q.paths[1234] = std::nullopt;  // opens, but the path cannot be read
  q.probes[1234] = true;
  q.probes[77] = false;  // cannot be opened at all, nor probed
  FakeClock clock;
  ProcessMetadataCache cache(clock.fn());
  ProcessInfoMap perCapture;

  auto app = resolveProcess(100, perCapture, cache, q);
  EXPECT_EQ(app.name, "app");
  EXPECT_EQ(app.exe, "C:\\Program Files\\App\\app.exe");
  auto fallback = resolveProcess(1234, perCapture, cache, q);
  EXPECT_EQ(fallback.name, "pid-1234");
  EXPECT_EQ(fallback.exe, "");
  auto unknown = resolveProcess(77, perCapture, cache, q);
  EXPECT_EQ(unknown.name, "");
  EXPECT_EQ(unknown.exe, "");
  EXPECT_EQ(q.open, q.closed);

  int queriesBefore = q.queries;
  resolveProcess(100, perCapture, cache, q);  // per-capture map
  ProcessInfoMap nextCapture;
  resolveProcess(100, nextCapture, cache, q);  // cache
  // Neither the repeat within the capture nor the new capture with a warm cache reaches imagePath;
  // after two more seconds the entry has expired and one query follows.
  EXPECT_EQ(q.queries, queriesBefore);
  clock.now += 2s;
  ProcessInfoMap later;
  resolveProcess(100, later, cache, q);
  EXPECT_EQ(q.queries, queriesBefore + 1);
}

}  // namespace
}  // namespace ostrel::collector
