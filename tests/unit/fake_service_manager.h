#pragma once
// A service manager for tests: a scripted service, a log of the calls made, a check
// that every handle is released (service before manager), and a clock that moves only
// when the code under test sleeps.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "winservice/scm.h"

namespace ostrel::testing {

class FakeServiceManager : public winservice::ServiceManager {
 public:
  // The scripted service. States are handed out in order by queries; the last one
  // repeats. No service at all unless installed.
  bool installed = false;
  std::deque<uint32_t> states{winservice::kStateStopped};
  std::string storedCommandLine;

  // Failures to inject, by call name ("connect", "open", "create", "update", "start",
  // "stop", "query", "delete"); the open failure for a missing service is built in.
  std::map<std::string, std::string> failures;

  std::vector<std::string> calls;   // in order: "connect", "open", "query", "sleep", …
  std::vector<std::string> closed;  // "manager" or "service", in the order released
  Clock::time_point clock{};        // starts at the epoch of the steady clock
  int queries = 0;
  int queryFailsFrom = 1;  // the "query" failure applies from this query on

  base::Status available() override { return {}; }

  base::Result<winservice::ScmHandle> connect() override {
    if (auto f = failure("connect")) return base::fail(*f);
    ++openManagers_;
    return kManager;
  }
  base::Result<winservice::ScmHandle> openService(winservice::ScmHandle manager) override {
    expectManager(manager);
    if (auto f = failure("open")) return base::fail(*f);
    if (!installed) {
      return base::fail(base::Error::wrap("The specified service does not exist as an installed service.",
                                          winservice::errNoSuchService()));
    }
    ++openServices_;
    return kService;
  }
  base::Result<winservice::ScmHandle> createService(winservice::ScmHandle manager,
                                                    const winservice::ServiceLaunch& launch) override {
    expectManager(manager);
    if (auto f = failure("create")) return base::fail(*f);
    installed = true;
    storedCommandLine = launch.commandLine;
    ++openServices_;
    return kService;
  }
  base::Status updateService(winservice::ScmHandle service, const winservice::ServiceLaunch& launch) override {
    expectService(service);
    if (auto f = failure("update")) return base::fail(*f);
    storedCommandLine = launch.commandLine;
    return {};
  }
  base::Status startService(winservice::ScmHandle service) override {
    expectService(service);
    if (auto f = failure("start")) return base::fail(*f);
    return {};
  }
  base::Status sendStop(winservice::ScmHandle service) override {
    expectService(service);
    if (auto f = failure("stop")) return base::fail(*f);
    return {};
  }
  base::Result<uint32_t> queryState(winservice::ScmHandle service) override {
    expectService(service);
    ++queries;
    if (queries < queryFailsFrom) {
      calls.push_back("query");
    } else if (auto f = failure("query")) {
      return base::fail(*f);
    }
    uint32_t state = states.front();
    if (states.size() > 1) states.pop_front();
    return state;
  }
  base::Status deleteService(winservice::ScmHandle service) override {
    expectService(service);
    if (auto f = failure("delete")) return base::fail(*f);
    installed = false;
    return {};
  }
  void close(winservice::ScmHandle handle) override {
    if (handle == kService) {
      --openServices_;
      closed.push_back("service");
    } else if (handle == kManager) {
      --openManagers_;
      closed.push_back("manager");
    } else {
      closed.push_back("unknown handle");
    }
  }

  Clock::time_point now() override { return clock; }
  void sleep(Clock::duration span) override {
    calls.push_back("sleep");
    clock += span;
  }

  // Every handle obtained has been released exactly once.
  bool allReleased() const { return openManagers_ == 0 && openServices_ == 0; }

  static constexpr winservice::ScmHandle kManager = 0x1000;
  static constexpr winservice::ScmHandle kService = 0x2000;

 private:
  std::optional<base::Error> failure(const std::string& call) {
    calls.push_back(call);
    auto it = failures.find(call);
    if (it == failures.end()) return std::nullopt;
    return base::Error(it->second);
  }
  void expectManager(winservice::ScmHandle h) {
    if (h != kManager) calls.push_back("wrong manager handle");
  }
  void expectService(winservice::ScmHandle h) {
    if (h != kService) calls.push_back("wrong service handle");
  }

  int openManagers_ = 0;
  int openServices_ = 0;
};

}  // namespace ostrel::testing
