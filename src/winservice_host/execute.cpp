#include <exception>
#include <thread>

#include "base/abandoned_tasks.h"
#include "server/server.h"
#include "winservice/scm.h"
#include "winservice_host/runtime.h"

namespace ostrel::winservice {

base::Status runServerWithContext(const base::Context& ctx, const server::Config& config) {
  auto engine = server::Server::create(config);
  if (!engine) return base::failWrapped("invalid server config", engine.error());
  return (*engine)->serve(ctx);
}

ExitCode Handler::execute(const std::vector<std::string>& /*args*/, Channel<ChangeRequest>& requests,
                          Channel<ServiceStatus>& changes) const {
  const ServiceStatus running{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown};
  // An engine that ends before anyone asked it to failed (a bad configuration, an
  // address in use): the service stops and says so, rather than showing as running
  // with nothing behind it.
  const ServiceStatus failed{.state = kStateStopped, .win32ExitCode = kErrorServiceSpecific, .serviceExitCode = 1};
  const ExitCode failure{.serviceSpecific = true, .code = 1};

  changes.push({.state = kStateStartPending});

  const base::Context stop = base::Context().withCancel();
  // Cancelled by the engine task when it ends: the completion signal.
  const base::Context ended = base::Context().withCancel();
  std::thread task;
  try {
    task = std::thread([engine = engine, config = config, stop, ended] {
      try {
        (void)engine(stop, config);
      } catch (const std::exception&) {
        // Ends the task like any other failure of the engine.
      }
      ended.cancel();
    });
  } catch (const std::exception&) {
    changes.push(failed);
    return failure;
  }
  // Once it has ended the task is joined; one that overran its limit is left behind
  // for the process's end to take.
  auto release = [&] {
    if (ended.done()) {
      task.join();
    } else {
      task.detach();
      base::noteAbandonedTask();
    }
  };

  changes.push(running);
  for (;;) {
    ChangeRequest request;
    switch (requests.pop(request, ended)) {
      case Channel<ChangeRequest>::Wait::item:
        break;
      case Channel<ChangeRequest>::Wait::closed:
        stop.cancel();
        release();
        return {};
      case Channel<ChangeRequest>::Wait::interrupted:
        changes.push(failed);
        release();
        return failure;
    }
    switch (request.control) {
      case kControlInterrogate:
        changes.push(request.current);
        break;
      case kControlStop:
      case kControlShutdown:
        changes.push({.state = kStateStopPending});
        stop.cancel();
        (void)ended.sleepFor(stopLimit);
        changes.push({.state = kStateStopped});
        release();
        return {};
      default:
        changes.push(running);
        break;
    }
  }
}

}  // namespace ostrel::winservice
