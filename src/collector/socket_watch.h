#pragma once
// Watching the machine's sockets: the kernel's changes as they happen, where the kernel
// tells them (Linux, privileged), with captures at a longer interval to reconcile; else
// captures at the polling interval, compared one with the next. The console's watch and
// the engine's sampler both run one, each in its own process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collector/socket_events.h"
#include "core/types.h"

namespace ostrel::collector {

enum class CollectorMode : uint8_t { polling, events };
// "polling" or "events", as /api/health and the console say it.
const char* collectorModeName(CollectorMode mode);

// How a watch learns of changes, as it tells its observer.
struct CollectorStatus {
  CollectorMode mode = CollectorMode::polling;
  std::string reason;  // why it polls; empty with events
  // Polling only: the kernel's notices of destroyed sockets tell what lived between two
  // captures; destroyReason says why there are none (empty when they are read).
  bool destroyNotices = false;
  std::string destroyReason;
};

// What a polling watch says of the destroy notices: that it reads them, or why not.
std::string destroyNoticesText(const CollectorStatus& status);

struct WatchSettings {
  std::chrono::nanoseconds pollInterval{std::chrono::milliseconds(500)};  // captures without events
  std::chrono::nanoseconds reconcileInterval{std::chrono::seconds(2)};    // captures with them
  bool kernelEvents = true;  // false: poll even where the kernel could tell
};

class WatchObserver {
 public:
  virtual ~WatchObserver() = default;
  // Events in the order to publish them. capture is the capture that showed them, null
  // for the kernel's changes; first marks the first capture, which shows none. False
  // ends the watch.
  virtual bool changes(std::vector<core::Event>& events, const core::Snapshot* capture, bool first) = 0;
  // A capture failed; false ends the watch with the error.
  virtual bool captureFailed(const base::Error& error, bool first) = 0;
  // How the watch runs, once at its start and whenever that changes.
  virtual void modeChanged(const CollectorStatus& status) = 0;
  // The kernel could not tell count changes (total since the start): its event ring or
  // a table of its own was full, or its notices overran our queue; the next capture
  // reconciles what they would have said.
  virtual void changesLost(uint64_t count, uint64_t total) = 0;
};

using SnapshotAdjust = std::function<void(core::Snapshot&)>;
// One capture; adjust, when given, runs on the snapshot before the caller keeps it.
using WatchCapture = std::function<base::Result<std::shared_ptr<const core::Snapshot>>(const SnapshotAdjust&)>;
using EventSourceStart = std::function<base::Result<std::unique_ptr<SocketEventSource>>()>;

// Runs until ctx ends or the observer says stop; an error only when a capture failure
// ended it. start gives the kernel's events (startSocketEvents by default); where they
// cannot run, startDestroyed gives the notices a polling watch reads between captures.
base::Status watchSockets(const base::Context& ctx, const WatchSettings& settings, const WatchCapture& capture,
                          WatchObserver& observer, const EventSourceStart& start = startSocketEvents,
                          const EventSourceStart& startDestroyed = startDestroyNotices);

}  // namespace ostrel::collector
