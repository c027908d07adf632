// This system has no Windows Service Control Manager, so the service "Ostrel" never
// exists here: every operation on it reports it as not installed, and an installation
// is refused before anything is written.

#include "winservice/scm.h"

namespace ostrel::winservice {

namespace {

constexpr const char* kNoManager = "this system has no Windows Service Control Manager";

class AbsentServiceManager final : public ServiceManager {
 public:
  base::Status available() override {
    return base::fail(std::string("cannot install the Ostrel Windows service: ") + kNoManager);
  }
  // Connecting succeeds so that every operation meets the missing service, as it
  // would on a Windows machine without it.
  base::Result<ScmHandle> connect() override { return ScmHandle{1}; }
  base::Result<ScmHandle> openService(ScmHandle) override {
    return base::fail(base::Error::wrap(std::string("Ostrel Windows service is not installed (") + kNoManager + ")",
                                        errNoSuchService()));
  }
  base::Result<ScmHandle> createService(ScmHandle, const std::string&) override {
    return base::fail(available().error());
  }
  base::Status updateService(ScmHandle, const std::string&) override { return available(); }
  base::Status startService(ScmHandle) override { return available(); }
  base::Status sendStop(ScmHandle) override { return available(); }
  base::Result<uint32_t> queryState(ScmHandle) override { return base::fail(available().error()); }
  base::Status deleteService(ScmHandle) override { return available(); }
  void close(ScmHandle) override {}
};

}  // namespace

ServiceManager& systemServiceManager() {
  static AbsentServiceManager manager;
  return manager;
}

}  // namespace ostrel::winservice
