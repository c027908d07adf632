#include "base/logger.h"
#include "base/stop_signals.h"
#include "cli/commands.h"
#include "server/server.h"

namespace ostrel::cli {

int runServer(const server::Config& config, Console console) {
  auto engine = server::Server::New(config);
  if (!engine) {
    base::logLine(console.err, "invalid server config: " + engine.error().message());
    return 1;
  }
  base::Context ctx = base::Context().withCancel();
  base::StopSignals signals([ctx] { ctx.cancel(); });
  auto served = (*engine)->Serve(ctx);
  signals.markStopped();
  if (!served) {
    base::logLine(console.err, served.error().message());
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
