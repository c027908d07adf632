#include "server/action_handlers.h"

#include <optional>

#include "actions/firewall.h"
#include "actions/rules.h"
#include "base/ascii.h"
#include "http/request_body.h"
#include "http/responses.h"
#include "server/guards.h"
#include "server/server.h"
#include "server/terminate.h"

namespace ostrel::server {
namespace {

constexpr const char* kActionType = "action";

void writeFailure(http::Response& resp, int status, const base::Error& error,
                  const std::function<void(base::JsonWriter&)>& writeResult) {
  http::writeHttpJsonStatus(resp, status, [&](base::JsonWriter& w) {
    w.beginObject();
    w.member("error", error.message());
    w.key("result");
    writeResult(w);
    w.endObject();
  });
}

const char* severityOf(const actions::FirewallResult& result) { return result.status == "applied" ? "High" : "Info"; }

struct KillRequest {
  int64_t pid = 0;
  std::string fingerprint;
  bool confirm = false;
  bool dryRun = false;
};

}  // namespace

namespace {

// The three port actions are one handler but for the action they run.
void serveFirewallAction(Server& s, actions::FirewallAction action, const http::Request& req, http::Response& resp) {
  actions::FirewallRequest body;
  if (auto decoded = http::decodeJsonBody(req, actions::firewallRequestFields(body), "FirewallRequest"); !decoded) {
    return http::writeJsonError(resp, 400, decoded.error().message());
  }
  // The request's context ends when the client goes away, and with it a running command.
  auto outcome = action(req.context, body.protocol, body.port, body.direction, body.confirm, body.dryRun);
  const auto& result = outcome.result;
  if (outcome.error) {
    s.timeline().add(kActionType, "High",
                     result.action + " failed for " + base::toUpperAscii(body.protocol) + "/" +
                         std::to_string(body.port) + ": " + outcome.error->message(),
                     req.callerData);
    // An action word means commands were built and ran; without one the request was
    // refused before anything happened.
    int status = result.action.empty() ? 400 : 500;
    return writeFailure(resp, status, *outcome.error,
                        [&](base::JsonWriter& w) { actions::writeFirewallResult(w, result); });
  }
  s.timeline().add(kActionType, severityOf(result),
                   result.action + " " + result.status + " for " + result.ruleName + ".", req.callerData);
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { actions::writeFirewallResult(w, result); });
}

}  // namespace

void blockPortHandler(Server& s, const http::Request& req, http::Response& resp) {
  serveFirewallAction(s, actions::blockPort, req, resp);
}
void allowPortHandler(Server& s, const http::Request& req, http::Response& resp) {
  serveFirewallAction(s, actions::allowPort, req, resp);
}
void removeRuleHandler(Server& s, const http::Request& req, http::Response& resp) {
  serveFirewallAction(s, actions::removeRule, req, resp);
}

void removeAllRulesHandler(Server& s, const http::Request& req, http::Response& resp) {
  actions::RuleInventoryRequest body;
  if (auto decoded = http::decodeJsonBody(req, actions::ruleInventoryRequestFields(body), "RuleInventoryRequest");
      !decoded) {
    return http::writeJsonError(resp, 400, decoded.error().message());
  }
  auto outcome = actions::removeAllRules(req.context, body.confirm, body.dryRun);
  const auto& result = outcome.result;
  if (outcome.error) {
    s.timeline().add(kActionType, "High", "Remove all Ostrel firewall rules failed: " + outcome.error->message(),
                     req.callerData);
    return writeFailure(resp, 500, *outcome.error,
                        [&](base::JsonWriter& w) { actions::writeFirewallResult(w, result); });
  }
  s.timeline().add(kActionType, severityOf(result), result.action + " " + result.status + ".", req.callerData);
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { actions::writeFirewallResult(w, result); });
}

void rulesHandler(Server& s, const http::Request& req, http::Response& resp) {
  if (req.method != "GET") return http::writePlainError(resp, 405, "method not allowed");
  auto outcome = actions::listRules(req.context);
  const auto& result = outcome.result;
  if (outcome.error) {
    s.timeline().addRepeatable(kActionType, "Medium", "Firewall inventory failed: " + outcome.error->message());
    return writeFailure(resp, 500, *outcome.error,
                        [&](base::JsonWriter& w) { actions::writeFirewallRulesResult(w, result); });
  }
  size_t count = result.rules ? result.rules->size() : 0;
  s.timeline().addRepeatable(kActionType, "Info",
                             "Firewall inventory returned " + std::to_string(count) + " Ostrel-owned rules.");
  http::writeHttpJson(resp, [&](base::JsonWriter& w) { actions::writeFirewallRulesResult(w, result); });
}

void killProcessHandler(Server& s, const http::Request& req, http::Response& resp) {
  KillRequest body;
  base::JsonFields fields;
  fields.integer("pid", &body.pid)
      .text("fingerprint", &body.fingerprint)
      .boolean("confirm", &body.confirm)
      .boolean("dryRun", &body.dryRun);
  if (auto decoded = http::decodeJsonBody(req, fields, "killRequest"); !decoded) {
    return http::writeJsonError(resp, 400, decoded.error().message());
  }
  // Checked before anything is captured or opened: never the system's own processes,
  // never the engine itself, only an endpoint the client has seen, and only on purpose.
  if (body.pid <= 4 || body.pid == currentProcessId() || body.fingerprint.empty() || !(body.dryRun || body.confirm)) {
    return http::writeJsonError(
        resp, 400, "pid above 4, active endpoint fingerprint, and confirm=true are required for execution");
  }
  // Opened before the capture that vouches for it: the handle (a process descriptor on
  // Linux) pins the process that held the pid then, so the process that the capture
  // shows holding the endpoint is the one ended, even if the pid is reused meanwhile.
  // Its failure is answered where it always was, after the identity checks.
  std::optional<base::Result<OpenedProcess>> process;
  if (!body.dryRun) process = OpenedProcess::open(body.pid);
  auto snapshot = s.captureSnapshot(req.context);
  if (!snapshot) return http::writeJsonError(resp, 500, snapshot.error().message());
  const core::Socket* match = nullptr;
  for (const auto& socket : (*snapshot)->snapshot.sockets) {
    if (socket.pid == body.pid && socket.fingerprint() == body.fingerprint) {
      match = &socket;
      break;
    }
  }
  // The pid now belongs to another program, or the endpoint has closed since the
  // client looked: what the user confirmed is no longer what would be ended.
  if (match == nullptr) {
    return http::writeJsonError(resp, 409, "process endpoint identity changed; refresh before terminating");
  }
  std::string name =
      match->processName.empty() ? "PID " + std::to_string(body.pid) + " (unattributed)" : match->processName;
  if (body.dryRun) {
    return http::writeHttpJson(resp, [&](base::JsonWriter& w) {
      w.beginObject();
      w.member("action", "kill-process");
      w.member("dryRun", true);
      w.member("fingerprint", body.fingerprint);
      w.member("pid", body.pid);
      w.member("processName", name);
      w.member("status", "ready");
      w.endObject();
    });
  }
  if (!*process) return http::writeJsonError(resp, 400, process->error().message());
  if (auto ended = (*process)->terminate(); !ended) return http::writeJsonError(resp, 500, ended.error().message());
  s.timeline().add(kActionType, "High", "Terminated " + name + " (PID " + std::to_string(body.pid) + ").",
                   req.callerData);
  http::writeHttpJson(resp, [&](base::JsonWriter& w) {
    w.beginObject();
    w.member("action", "kill-process");
    w.member("pid", body.pid);
    w.member("processName", name);
    w.member("status", "terminated");
    w.endObject();
  });
}

}  // namespace ostrel::server
