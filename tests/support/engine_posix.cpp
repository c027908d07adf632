#include "support/engine_posix.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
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
  // The engine tests were written against captures; those of the kernel's events say so.
  if (std::none_of(extraArgs.begin(), extraArgs.end(),
                   [](const std::string& a) { return a.starts_with("-kernel-events"); }))
    argv.push_back("-kernel-events=false");
  if (std::find(extraArgs.begin(), extraArgs.end(), "-history") == extraArgs.end()) {
    char folder[] = "/tmp/ostrel-engine-history-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("cannot make a folder for the engine's history");
    historyFolder_ = folder;
    argv.insert(argv.end(), {"-history", historyFolder_ + "/history.db"});
  }
  process_ = std::make_unique<RunningProgram>(argv, environment);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool answered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      auto health = httpRequest(port_, "GET", "/api/health");
      answered = health.status == 200;
      // Its first capture is the engine's reference: a socket a test opens after it is news.
      if (answered && health.body.find("\"lastSnapshotMetrics\":null") == std::string::npos) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An engine whose captures fail answers all the same; tests of that go on.
  if (answered) return;
  throw std::runtime_error("engine did not answer: " + process_->stderrText());
}

EngineProcess::~EngineProcess() {
  process_.reset();
  if (!historyFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(historyFolder_, ignored);
  }
}

int EngineProcess::interrupt(std::chrono::milliseconds limit) { return process_->signalAndWait(SIGINT, limit); }

}  // namespace ostrel::testing
