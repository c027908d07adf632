#include "support/engine_posix.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

#include "support/http_client_posix.h"

namespace ostrel::testing {

EngineProcess::EngineProcess(const std::string& program, std::vector<std::string> extraArgs,
                             const std::string& interval, const std::vector<std::string>& environment, int port)
    : port_(port != 0 ? port : freeLoopbackPort()) {
  std::vector<std::string> argv = {program,     "serve", "-addr", "127.0.0.1:" + std::to_string(port_),
                                   "-interval", interval};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<RunningProgram>(argv, environment);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (httpRequest(port_, "GET", "/api/health").status == 200) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("engine did not answer: " + process_->stderrText());
}

int EngineProcess::interrupt(std::chrono::milliseconds limit) { return process_->signalAndWait(SIGINT, limit); }

}  // namespace ostrel::testing
