/*
 * Supervises the engine behind the desktop proxy. ensureService, holding startMu, settles which
 * engine serves: one already answering health, the installed Windows service (started when not
 * running), or a sibling engine from startSibling; it records mode, account and flags for
 * serviceStatusSnapshot and bootstraps auth once healthy. started makes later calls return at once
 * until markUnhealthy or controlService clears it. waitForHealth polls the health route until a
 * 2xx answer, the deadline or cancellation.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/ascii.h"
#include "desktop/proxy.h"
#include "routes/routes.h"
#include "winservice/paths.h"
#include "winservice/wording.h"

namespace ostrel::desktop {

void ServiceProxy::markUnhealthy() {
  // The next ensureService call then runs the whole supervision again.
  std::lock_guard lock(startMu);
  started = false;
}

base::Status ServiceProxy::ensureService(const base::Context& ctx) {
  std::lock_guard lock(startMu);
  // startMu is held for the whole call, health waits included, so concurrent callers wait for one
  // supervision instead of starting engines of their own.
  if (started) return {};

  // An empty Status, true here, means health answered 2xx within healthWindow.
  if (waitForHealth(ctx, client, baseUrl, healthWindow)) {
    // An engine already answers; whether it is the privileged service is only known
    // if the service can be inspected.
    if (auto info = inspectService(); info) {
      mode = "windows-service";
      account = info->account;
      privileged = true;
      installed = true;
    } else {
      mode = "existing-engine";
      account = "Unknown";
      privileged = false;
      installed = false;
      lastError = winservice::serviceWording().accountNotInspected;
    }
    started = true;
    return bootstrapAuth(ctx);
  }

  auto info = inspectService();
  if (!info) {
    // Only a service known to be absent, or an uninspectable one when canUseSibling allows, goes
    // on to a sibling engine; otherwise the inspection error is returned.
    bool notInstalled = info.error().is(winservice::errServiceNotInstalled());
    if (!notInstalled && !canUseSibling()) {
      lastError = "Ostrel service could not be inspected: " + info.error().message();
      return base::fail(lastError);
    }
    // If startSibling then fails, this wording stays in lastError, and proxyServiceStatus shows it
    // instead of the start error.
    if (!notInstalled) lastError = winservice::serviceWording().inspectionUnavailable;
    auto child = startSibling();
    if (!child) return base::fail(child.error());
    mode = "user-session";
    account = "Current user";
    privileged = false;
    installed = false;
    // Kept so a restart through controlService can terminate this child.
    sibling = std::move(*child);
    if (auto wait = waitForHealth(ctx, client, baseUrl, healthWindow); !wait) {
      lastError = "user-session engine did not become healthy: " + wait.error().message();
      return base::fail(wait.error());
    }
    started = true;
    lastError.clear();
    return bootstrapAuth(ctx);
  }

  mode = "windows-service";
  account = info->account;
  privileged = true;
  installed = true;
  // A service reported running that did not answer the first health wait only gets a second wait
  // below.
  if (info->state != "running") {
    if (auto st = winservice::start(*serviceManager); !st) {
      lastError = "installed Ostrel service could not start: " + st.error().message();
      return base::fail(lastError);
    }
  }
  if (auto wait = waitForHealth(ctx, client, baseUrl, healthWindow); !wait) {
    lastError = "installed Ostrel service did not become healthy: " + wait.error().message();
    return base::fail(lastError);
  }
  started = true;
  lastError.clear();
  return bootstrapAuth(ctx);
}

base::Status waitForHealth(const base::Context& ctx, const HttpClient& client, const std::string& baseUrl,
                           std::chrono::milliseconds window) {
  // steady_clock, so a change of the wall clock does not move the deadline.
  auto deadline = std::chrono::steady_clock::now() + window;
  std::optional<base::Error> last;
  // The Host header is the base URL's own authority, the engine's host:port.
  while (std::chrono::steady_clock::now() < deadline) {
    auto req = ClientRequest::make("GET", baseUrl + std::string(routes::route(routes::Id::health).enginePath));
    if (!req) return base::fail(req.error());
    auto resp = client.send(ctx, *req);
    if (!resp) {
      last = resp.error();
    } else {
      (void)readBody(**resp, kHealthDrainLimit);
      int status = (*resp)->status();
      if (status >= 200 && status <= 299) return {};
      last = base::Error("health returned " + std::to_string(status));
    }
    // A false sleepFor without a context error just goes on to the next attempt.
    if (!ctx.sleepFor(kHealthPause)) {
      if (auto err = ctx.err()) return base::fail(*err);
    }
  }
  // The last transport error or bad status is returned; the generic message remains only when no
  // attempt was made, as with a window of zero.
  if (last) return base::fail(*last);
  return base::fail("service health did not become ready");
}

// For ProgramFiles "C:\Program Files" and an executable in "C:\Program Files\Ostrel", both
// lowercased paths match and the result is false; an unset or empty ProgramFiles allows it, and an
// unknown executable path forbids it.
bool canUseDevelopmentSibling(const base::Result<std::string>& executablePath, const char* programFiles) {
  if (!executablePath) return false;
  if (programFiles == nullptr || *programFiles == '\0') return true;
  std::string p = base::toLowerAscii(winservice::joinPath(programFiles, "Ostrel"));
  std::string d = base::toLowerAscii(winservice::parentDir(*executablePath));
  // A folder shorter than p cannot lie under it.
  if (d.size() < p.size()) return true;
  return !d.starts_with(p);
}

bool canUseDevelopmentSibling() {
  return canUseDevelopmentSibling(winservice::executablePath(), std::getenv("ProgramFiles"));
}

base::Result<std::shared_ptr<ChildProcess>> startSiblingService(const std::string& address) {
  auto exe = winservice::executablePath();
  if (!exe) return base::fail(exe.error());
  std::string engine = winservice::joinPath(winservice::parentDir(*exe), engineProgramName());
  std::error_code ec;
  (void)std::filesystem::status(engine, ec);
  if (ec) return base::fail("stat " + engine + ": " + ec.message());
  return startDetachedProcess(engine, {"serve", "-addr", address, "-interval", "500ms"});
}

DesktopServiceStatus ServiceProxy::serviceStatusSnapshot() {
  std::lock_guard lock(startMu);
  DesktopServiceStatus s;
  s.installed = installed;
  // The state tells only whether supervision last succeeded, not what the engine reports.
  s.state = started ? "running" : "unavailable";
  s.mode = mode;
  s.account = account;
  s.privileged = privileged;
  s.error = lastError;
  return s;
}

void ServiceProxy::proxyServiceStatus(ResponseWriter& w, const base::Context& ctx) {
  auto supervised = ensureService(ctx);
  DesktopServiceStatus status = serviceStatusSnapshot();
  // The failure fills error only when lastError left none, such as a bootstrapAuth failure after
  // lastError was cleared; the reply is 200 either way.
  if (!supervised && status.error.empty()) status.error = supervised.error().message();
  writeDesktopJson(w, 200, [&](base::JsonWriter& json) { writeServiceStatus(json, status); });
}

void ServiceProxy::controlService(ResponseWriter& w, const PageRequest& r, const std::string& operation) {
  // Repair needs an inspectable installed service: 409 when none is installed, 403 when inspection
  // fails; past that it resets like any other operation.
  if (operation == "repair") {
    auto info = inspectService();
    if (!info) {
      if (info.error().is(winservice::errServiceNotInstalled()))
        return writeDesktopError(w, 409, winservice::serviceWording().repairNeedsService);
      return writeDesktopError(w, 403, "Ostrel service could not be inspected: " + info.error().message());
    }
  }
  {
    std::unique_lock lock(startMu);
    if (operation == "restart") {
      // Restart stops the installed service or terminates the sibling; the ensureService call
      // below brings an engine back.
      if (installed) {
        if (auto st = winservice::stop(*serviceManager); !st) {
          // Released first, so the error response is written without holding startMu.
          lock.unlock();
          return writeDesktopError(w, 403, "Ostrel service could not stop: " + st.error().message());
        }
      } else if (sibling) {
        (void)sibling->terminate();
        sibling.reset();
      }
    }
    // Every operation clears started and authed, so ensureService runs a full supervision and auth
    // bootstrap again.
    started = false;
    // A refused write fetches the cookie outside supervision, so authed needs its own
    // lock here too (always taken after startMu).
    std::lock_guard auth(authMu);
    authed = false;
  }
  // ensureService takes startMu itself, so it runs only after the block above has released it.
  if (auto ok = ensureService(r.context); !ok) return writeDesktopError(w, 503, ok.error().message());
  DesktopServiceStatus status = serviceStatusSnapshot();
  writeDesktopJson(w, 200, [&](base::JsonWriter& json) {
    json.beginObject().member("operation", operation).key("service");
    writeServiceStatus(json, status);
    json.member("status", "running").endObject();
  });
}

}  // namespace ostrel::desktop
