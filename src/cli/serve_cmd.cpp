#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/abandoned_tasks.h"
#include "base/logger.h"
#include "base/stop_signals.h"
#include "cli/commands.h"
#include "server/server.h"

namespace ostrel::cli {

namespace {

// How long the program waits for the engine after a stop request: the HTTP front's
// grace for running requests, which starts at the same moment, and a moment for what
// the grace's end cancels (a tool a request started) to be ended.
constexpr auto kStopLimit = std::chrono::seconds(6);

// Where the engine's task reports its end, and the stop request is noted.
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  std::optional<base::Status> served;
};

}  // namespace

int runServer(const server::Config& config, Console console) {
  auto created = server::Server::create(config);
  if (!created) {
    base::logLine(console.err, "invalid server config: " + created.error().message());
    return 1;
  }
  std::shared_ptr<server::Server> engine = std::move(*created);
  base::Context ctx = base::Context().withCancel();
  auto ending = std::make_shared<Ending>();
  auto noteStop = ctx.onCancel([ending] {
    {
      std::lock_guard lock(ending->mu);
      ending->stopRequested = true;
    }
    ending->cv.notify_all();
  });
  base::StopSignals signals([ctx] { ctx.cancel(); });

  // A capture cannot be interrupted inside the system's table calls, and under load
  // (Wine with thousands of host sockets) one takes many seconds; the engine's stop
  // waits for it. So the engine runs on a task of its own, and one that overruns the
  // stop limit is left behind for the process's end to take, as Go's runtime would.
  std::thread task([engine, ctx, ending] {
    auto served = engine->serve(ctx);
    {
      std::lock_guard lock(ending->mu);
      ending->served = std::move(served);
    }
    ending->cv.notify_all();
  });
  std::optional<base::Status> served;
  {
    std::unique_lock lock(ending->mu);
    ending->cv.wait(lock, [&] { return ending->served || ending->stopRequested; });
    if (!ending->served) ending->cv.wait_for(lock, kStopLimit, [&] { return ending->served.has_value(); });
    served = ending->served;
  }
  if (served) {
    task.join();
  } else {
    task.detach();
    base::noteAbandonedTask();
  }
  signals.markStopped();
  if (served && !*served) {
    base::logLine(console.err, served->error().message());
    return 1;
  }
  return 0;
}

int serveCmd(const std::vector<std::string>& args, Console console) {
  auto config = parseServeConfig(args, console);
  if (!config) return config.error();
  return runServer(*config, console);
}

}  // namespace ostrel::cli
